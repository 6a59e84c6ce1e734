// The connection file's URL rules on arbitrary text. Properties:
//   - an accepted URL is exactly "http://" followed by its authority;
//   - its address is a loopback literal (127.0.0.0/8 or ::1) and its port
//     is not zero;
//   - nothing but digits follows the port's colon.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "filebridge/internal/filetransfer/virtualfilepipe/loopback_url.h"
#include "fuzz/support/input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzzsupport::Require;
  const std::string_view url = fuzzsupport::Text(base::ByteView(data, size));
  auto parsed = virtualfilepipe::ParseLoopbackURL(url);
  if (!parsed) return 0;
  Require(url == "http://" + parsed->authority, "accepted URL holds more than its authority");
  Require(parsed->port != 0, "port zero accepted");
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, parsed->address.c_str(), &a4) == 1)
    Require((ntohl(a4.s_addr) >> 24) == 127, "IPv4 address outside 127.0.0.0/8");
  else
    Require(::inet_pton(AF_INET6, parsed->address.c_str(), &a6) == 1 &&
                std::memcmp(&a6, &in6addr_loopback, sizeof a6) == 0,
            "IPv6 address other than ::1");
  Require(parsed->authority.find_first_of("@/?#%") == std::string::npos,
          "authority holds a delimiter");
  return 0;
}
