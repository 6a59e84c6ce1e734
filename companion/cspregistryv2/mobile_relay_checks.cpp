// The checks of a Mobile relay authorization (fresh, and current against the
// registry bundle) and the bootstrap effect every claim runs in.
#include <mutex>

#include "companion/cspregistryv2/client_operations.h"
#include "companion/cspregistryv2/discovery_client.h"
#include "companion/cspregistryv2/mobile_party_checks.h"
#include "companion/cspregistryv2/mobile_relay_claim_internal.h"
#include "companion/cspregistryv2/mobile_relay_ticket.h"
#include "companion/cspregistryv2/mobile_rendezvous_client.h"
#include "companion/cspregistryv2/mobile_rendezvous_ticket.h"

namespace cspregistryv2 {
namespace {

const base::Error& kUnavailable = ErrMobileAuthorizationUnavailable;

}  // namespace

namespace internal {

const verifiedBootstrapClientTrust* bootstrapClientTrust(const Client& client) {
  auto* trust = dynamic_cast<const verifiedBootstrapClientTrust*>(client.parts().trust.get());
  return trust && trust->store() ? trust : nullptr;
}

// The prepared request's clocks captured and advanced, and its lifetime
// still holding at them: the wall time.
base::Result<base::WallTime> preparedWallTime(const Client& client, preparedRequest& request) {
  auto clocks = request.captureAndAdvanceClocks(client);
  if (!clocks) return base::Fail(kUnavailable);
  auto [wall, reading] = *clocks;
  base::WallTime preparedWall;
  std::int64_t deadline = 0;
  ServiceRequest record;
  {
    std::lock_guard lock(request.stateMu);
    preparedWall = request.preparedWall;
    deadline = request.continuousDeadline;
    record = request.request;
  }
  if (validatePreparedLifetime(preparedWall, deadline, wall, reading, record))
    return base::Fail(kUnavailable);
  return wall;
}

}  // namespace internal

using internal::bootstrapClientTrust;
using internal::preparedWallTime;

// ---- Checks ------------------------------------------------------------------

base::Error MobileRendezvousClient::validateFreshMobileRelayAuthorization(
    const MobileRelayAuthorization& a) const {
  if (!complete() || a.owner.get() != this || a.client != client_) return kUnavailable;
  if (!a.prepared || a.prepared->owner.get() != this || !a.use || a.use != a.prepared->use)
    return kUnavailable;
  const auto& request = a.prepared->request;
  if (!request || request->owner != client_.get() ||
      request->mobileAuthority.get() != authority_.get() || !request->accountWriteGate ||
      a.proof != a.prepared->proof)
    return kUnavailable;
  if (!preparedRequestMatches(request.get(), kOpMobileRendezvousTicket, a.proof))
    return kUnavailable;
  auto wall = preparedWallTime(*client_, *request);
  if (!wall || authority_->acceptsProof(*client_, a.proof, *wall) ||
      !mobileTicketMatchesProof(a.proof, a.body))
    return kUnavailable;
  auto nowMS = mobileWallMillis(*wall, kUnavailable);
  if (!nowMS || *nowMS < a.body.IssuedAtMS || *nowMS >= a.body.ExpiresAtMS) return kUnavailable;
  return {};
}

base::Error MobileRendezvousClient::validateCurrentMobileRelayAuthorization(
    const MobileRelayAuthorization& a) const {
  if (validateFreshMobileRelayAuthorization(a)) return kUnavailable;
  auto bundle = client_->loadCurrentBundle(client_->wallNow());
  if (!bundle) return kUnavailable;
  auto key = preferredTrustKey(*bundle);
  if (!key) return kUnavailable;
  auto again = VerifyMobileRelayTicket(a.ticket, bundle->Audience, key->KeyID, key->PublicKey);
  if (!again) return kUnavailable;
  auto fresh = cspwire::Marshal(*again);
  auto held = cspwire::Marshal(a.body);
  if (!fresh || !held || *fresh != *held || !mobileTicketMatchesProof(a.proof, *again))
    return kUnavailable;
  return {};
}

// ---- The bootstrap effect ----------------------------------------------------

base::Error MobileRendezvousClient::runMobileBootstrapEffect(const base::Context& ctx,
                                                             const MobileGuardStep& check,
                                                             const MobileEffectStep& effect) const {
  if (!complete() || !check || !effect) return kUnavailable;
  const auto* trust = bootstrapClientTrust(*client_);
  auto reference = client_->registryTimeReference();
  if (!trust || !reference) return kUnavailable;
  base::WallTime at;  // the zero time when the bounds cannot be read
  if (auto bounds = reference->bounds()) at = bounds->upper;
  return trust->store()->WithCurrentBootstrapVerifiedBoundedAttemptAt(
      ctx, authority_->parts().bootstrap, at, [&]() -> base::Error {
        if (check()) return kUnavailable;
        return effect();
      });
}

}  // namespace cspregistryv2
