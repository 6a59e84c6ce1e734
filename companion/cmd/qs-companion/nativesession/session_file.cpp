// The run root and the session files.
#include "base/bytes.h"
#include "companion/cmd/qs-companion/nativesession/native_caller.h"
#include "companion/internal/ownerfile/ownerfile.h"

namespace nativesession {

constexpr std::size_t kSessionFileLimit = 65536;

base::Result<std::string> privateProductRunRoot(std::string_view path) {
  if (path.empty()) return base::Fail(ErrRunRoot);
  auto root = ownerfile::EnsureDirectory(path);
  if (!root) return base::Fail(ErrRunRoot);
  return *root;
}

base::Error writeExclusiveProductSession(std::string_view path, std::string& encoded) {
  base::Error err;
  if (encoded.empty() || encoded.size() > kSessionFileLimit) {
    err = ErrSessionEncoding;
  } else if (auto written = ownerfile::WriteExclusive(path, base::AsBytes(encoded)); !written) {
    err = ErrSessionFile;
  }
  base::Wipe(
      base::MutableByteView(reinterpret_cast<std::uint8_t*>(encoded.data()), encoded.size()));
  encoded.clear();
  return err;
}

}  // namespace nativesession
