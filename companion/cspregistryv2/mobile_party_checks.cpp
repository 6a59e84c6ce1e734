#include "companion/cspregistryv2/mobile_party_checks.h"

#include "base/ct.h"
#include "base/ed25519.h"

namespace cspregistryv2 {

bool mobileControllerProduct(std::string_view role) {
  return role == "qs-link" || role == "qs-mobile" || role == "qs-desktop";
}

bool mobileKeyNames(base::ByteView privateKey, const cspidentity::Binding& binding) {
  return privateKey.size() == base::crypto::kEd25519PrivateKeySize &&
         binding.IdentityKey.size() == base::crypto::kEd25519PublicKeySize &&
         base::crypto::ConstantTimeEqual(privateKey.subspan(base::crypto::kEd25519SeedSize),
                                         binding.IdentityKey);
}

base::Result<std::uint64_t> mobileWallMillis(base::WallTime t, const base::Error& failure) {
  auto ms = t.UnixMillis();
  if (t.IsZero() || !ms || *ms < 0) return base::Fail(failure);
  return static_cast<std::uint64_t>(*ms);
}

}  // namespace cspregistryv2
