// The steps of login resolution, shared by Resolve and the channel commit.
// Internal to the package.
#pragma once

#include "companion/csplogin/store.h"
#include "companion/cspsupervisor/login_graph.h"
#include "companion/cspsupervisor/vault_login_store.h"

namespace cspsupervisor {

// Identity, names, fingerprints, grant and expiry of the binding and consent
// against the intent. Error: ErrLoginIdentity.
base::Error validateVaultLoginIdentity(base::ByteView consentBytes, base::WallTime now,
                                       const csplogin::LoginIntentBody& intent,
                                       const cspenroll::OpaqueBindingRecord& binding,
                                       const ConsentRecord& consent);

struct RecoveryDecision {
  std::uint64_t Status = 2;
  csplogin::Bytes32 RetiredAttachment{};  // status 1: the confirmed enrollment's attachment
  csplogin::Bytes32 RouteAttachment{};    // status 2: the receipt's attachment when it verified
};

// One resolution under the persistence mutex.
struct VaultLoginStore::Resolver {
  EnrollmentGraphInputs in;
  const csplogin::LoginIntentBody& intent;
  base::ByteView boot;
  base::WallTime now;
  base::Random& random;
  FoundBinding binding;
  FoundConsent consent;

  base::Result<csplogin::Resolution> run();
  base::Result<csplogin::ChannelPlan> resolvePlan() const;
  RecoveryDecision recoveryStatus() const;
  void newSlot(csplogin::ChannelPlan& plan) const;
};

}  // namespace cspsupervisor
