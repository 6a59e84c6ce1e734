// Opening the customer start-up state of the product window: the persistent
// identity from the portable vault (its passphrase in the protected record
// store, customer_state.h) or a session identity for this run only.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "companion/cmd/qs-companion/companiongui/customer_state.h"

namespace commandbase {
class runningCompanion;
}  // namespace commandbase

namespace nativepackage {
struct VerifiedProductNativePackage;
}  // namespace nativepackage

namespace companiongui {

// The opener of the persistent identity (openCustomerLocalCompanionWithSecurityRelay).
using customerCompanionOpener =
    std::function<base::Result<std::unique_ptr<commandbase::runningCompanion>>(
        std::string_view stateRoot, std::string_view securityRelay,
        const nativepackage::VerifiedProductNativePackage& package)>;

// Verifies the package's manifest again (same non-empty realm), opens the
// passphrase record of the realm, learns whether "data/vault" exists below
// the resolved state root, obtains the passphrase and opens the package with
// the customer settings; the identity's realm must be the product realm.
// Errors: the protected store's locked and cancelled refusals as they are;
// otherwise ErrCustomerProtectedStore.
base::Result<std::unique_ptr<commandbase::runningCompanion>>
openCustomerLocalCompanionWithSecurityRelay(
    std::string_view stateRoot, std::string_view securityRelay,
    const nativepackage::VerifiedProductNativePackage& package);

struct customerStartupState {
  std::shared_ptr<commandbase::runningCompanion> running;  // persistent identity
  std::unique_ptr<customerSessionState> session;           // session identity (owns its package)
};

// Persistent: the state root of `packageRoot` and `opener`. Session:
// "session-state" in `preferenceDirectory` (owner-only) and a new session
// identity for the package's realm. Errors: customerStateRoot's, the
// opener's, ErrCustomerStore and newCustomerSessionState's.
base::Result<customerStartupState> openCustomerStartupState(
    std::string_view packageRoot, std::string_view preferenceDirectory,
    std::string_view securityRelay, bool persistent, const customerCompanionOpener& opener,
    const nativepackage::VerifiedProductNativePackage& package);

}  // namespace companiongui
