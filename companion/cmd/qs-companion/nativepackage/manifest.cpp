// Decoding the manifest and its content rules.
#include "base/error.h"
#include "companion/cmd/qs-companion/nativepackage/manifest_internal.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cspidentity/identity_text.h"

namespace nativepackage {
namespace {

// Every value the largest manifest can hold (the object, its ten members, 33
// roots and 16385 entries of seven values each), so that a manifest over the
// limits is refused by the rules below, not only by the reader's budget.
constexpr std::size_t kManifestValues = 1 + 10 + (kMaxRoots + 1) + (kMaxFiles + 1) * 7;

}  // namespace

base::Result<Manifest> decodeManifest(std::string_view bytes) {
  Manifest m;
  if (cspwire::DecodeJSONObjectWithin(bytes, kManifestLimit, kManifestValues, m)) {
    return base::Fail(ErrManifestContent);
  }
  const bool valid = m.format == kManifestFormat && m.platform == kManifestPlatform &&
                     validProductCommit(m.sourceCommit) &&
                     validProductSHA256(m.productPublicTrustSHA256) && !m.roots.empty() &&
                     m.macOSMediaPreflight.value_or(false) == false &&
                     !cspidentity::Realm(m.productRealm).Validate() &&
                     m.roots.size() <= kMaxRoots && !m.files.empty() && m.files.size() <= kMaxFiles;
  if (!valid) return base::Fail(ErrManifestContent);
  return m;
}

}  // namespace nativepackage
