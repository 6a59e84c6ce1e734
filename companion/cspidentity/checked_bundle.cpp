#include "companion/cspidentity/checked_bundle.h"

#include "base/ct.h"
#include "companion/cspwire/fields.h"

namespace cspidentity {

CheckedBundle::CheckedBundle(RegistryTrustBundle bundle) : bundle_(std::move(bundle)) {
  // The form is checked whole at the preferred key's first millisecond, the
  // one time its window surely holds when the key itself is well formed.
  for (const RegistryTrustKey& key : bundle_.Keys) {
    if (key.KeyID.size() != bundle_.PreferredKeyID.size() ||
        !base::crypto::ConstantTimeEqual(key.KeyID, bundle_.PreferredKeyID))
      continue;
    if (key.NotBeforeMS > cspwire::kMaxProtocolTime) return;
    formValid_ = !bundle_.ValidateAt(base::WallTime::FromUnixMillis(std::int64_t(key.NotBeforeMS)),
                                     bundle_.Revision);
    preferredNotBeforeMS_ = key.NotBeforeMS;
    preferredNotAfterMS_ = key.NotAfterMS;
    return;
  }
}

bool CheckedBundle::CurrentAt(base::WallTime now) const {
  return formValid_ && timeWithin(now, preferredNotBeforeMS_, preferredNotAfterMS_);
}

}  // namespace cspidentity
