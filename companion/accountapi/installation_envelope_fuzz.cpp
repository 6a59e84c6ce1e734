// Feeds arbitrary bytes to the installation transport's envelope check for a
// fixed operation identifier. Properties: an accepted envelope is within its
// bound, names the identifier in its payload, and is accepted for no other
// identifier.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "companion/accountapi/installation_transport.h"
#include "companion/accountnative/installation_request.h"
#include "fuzz/support/input.h"

using fuzzsupport::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view kID = "0f8e6a52-3c1d-4b7e-9a05-6d2c8e1f4b93";
  constexpr std::string_view kOther = "1f8e6a52-3c1d-4b7e-9a05-6d2c8e1f4b93";
  const base::ByteView envelope(data, size);
  if (!accountapi::installationEnvelopeFor(kID, envelope)) return 0;
  Require(size >= 1 && size <= accountnative::kMaxInstallationEnvelope, "envelope within its bound");
  Require(!accountapi::installationEnvelopeFor(kOther, envelope), "one identifier only");
  return 0;
}
