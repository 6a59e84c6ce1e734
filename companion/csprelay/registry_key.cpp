#include "companion/csprelay/registry_key.h"

#include <algorithm>

#include "base/ct.h"
#include "companion/csprelay/errors.h"

namespace csprelay {

base::Result<std::array<std::uint8_t, 32>> preferredRegistryKey(
    const cspidentity::RegistryTrustBundle& bundle) {
  if (bundle.PreferredKeyID.empty()) return base::Fail(ErrChannelUnavailable);
  for (const cspidentity::RegistryTrustKey& key : bundle.Keys) {
    if (key.KeyID.size() != bundle.PreferredKeyID.size() ||
        !base::crypto::ConstantTimeEqual(key.KeyID.view(), bundle.PreferredKeyID.view()))
      continue;
    if (key.PublicKey.size() != 32) continue;
    std::array<std::uint8_t, 32> out;
    std::copy(key.PublicKey.begin(), key.PublicKey.end(), out.begin());
    return out;
  }
  return base::Fail(ErrChannelUnavailable);
}

}  // namespace csprelay
