// The account sign-in URL check on arbitrary text. Properties: an accepted
// URL is at most 16384 bytes of printable ASCII, its scheme folds to "https",
// it holds no "#" and no "@" in its
// authority, and appending a parameter makes it refused.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "companion/guilauncher/launcher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  if (!guilauncher::validAccountBrowserURL(url)) return 0;
  if (url.size() > 16384 || url.find('#') != std::string_view::npos) std::abort();
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f)
      std::abort();
  std::string scheme(url.substr(0, 6));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https:") std::abort();
  std::string_view authority = url.substr(8, url.find_first_of("/?", 8) - 8);
  if (authority.find('@') != std::string_view::npos) std::abort();
  if (guilauncher::validAccountBrowserURL(std::string(url) + "&prompt=x")) std::abort();
  return 0;
}
