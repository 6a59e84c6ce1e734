// The package's media operations: finding a session's media owner, permits
// for an exact channel, and the preparation of a media request for the
// companion's own relay credentials (product_media_participant.cpp signs and
// spends it), re-checked at every slow step.
#include <algorithm>
#include <optional>
#include <utility>

#include "base/ct.h"
#include "base/random.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/csplocalpackage/at_exit.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/product_media_owner.h"
#include "companion/csplocalpackage/product_relay_rendezvous.h"
#include "companion/csplocalpackage/product_runtime_supervisor.h"
#include "companion/turnaccess/permit.h"

namespace csplocalpackage {
namespace {

const auto kRefused = [] { return std::unexpected(turnaccess::ErrAdmission); };

attachsupervisor::Hash32 fingerprint32(const cspidentity::Binding& binding) {
  attachsupervisor::Hash32 out{};
  if (binding.Fingerprint.size() >= 32) std::copy_n(binding.Fingerprint.begin(), 32, out.begin());
  return out;
}

std::optional<std::int64_t> unixSeconds(base::WallTime t) {
  auto ms = t.UnixMillis();
  if (!ms || *ms < 0) return std::nullopt;
  return *ms / 1000;
}

}  // namespace

std::optional<cspproductrelease::Verified> LocalPackage::mediaConnectionRelease(
    const productMediaOwner& owner) {
  auto connection = owner.connection();
  if (!connection) return std::nullopt;
  std::lock_guard lock(connectionMu_);
  if (connection->media.get() != &owner) return std::nullopt;
  return connection->productRelease;
}

std::optional<cspconnectioninfo::VerifiedTrust> LocalPackage::mediaConnectionTrust(
    const productMediaOwner& owner) {
  auto connection = owner.connection();
  if (!connection) return std::nullopt;
  std::lock_guard lock(connectionMu_);
  if (connection->media.get() != &owner) return std::nullopt;
  return connection->trust;
}

base::Result<std::shared_ptr<productMediaOwner>> LocalPackage::newProductMediaOwner(
    const std::shared_ptr<cspcompanionrecords::activeProductConnection>& connection,
    const cspidentity::Binding& binding) {
  if (!runtime_ || !connection || binding.Validate()) return kRefused();
  // Of the connection's trust only its companion is needed.
  cspidentity::Binding companion;
  std::optional<cspproductrelease::Verified> release;
  {
    std::lock_guard lock(connectionMu_);
    companion = connection->trust.Companion();
    release.emplace(connection->productRelease);
  }
  if (!companion.Equal(binding)) return kRefused();
  auto now = RegistryTime();
  if (!now || !productRelayAdmission(*now, *release)) return kRefused();
  return std::make_shared<productMediaOwner>(this, connection, binding);
}

base::Result<std::pair<std::shared_ptr<productMediaOwner>, mediaControllerClaim>>
LocalPackage::mediaOwnerForSession(const attachsupervisor::MediaSession& session) {
  std::shared_ptr<productMediaOwner> found;
  mediaControllerClaim claim;
  int matches = 0;
  std::lock_guard lock(connectionMu_);
  for (const auto& connection : runningConnections_) {
    if (!connection->ready || !connection->media) continue;
    productMediaOwner& owner = *connection->media;
    const attachsupervisor::Hash32 target = fingerprint32(owner.target_);
    std::lock_guard ownerLock(owner.mu_);
    for (const auto& [controller, held] : owner.controllers_) {
      // A session without a supervisor matches nothing.
      if (!session.MatchesParticipants(target, controller)) continue;
      if (++matches == 1) {
        found = connection->media;
        claim = held;
      }
    }
  }
  if (matches != 1) return kRefused();
  return std::make_pair(std::move(found), std::move(claim));
}

base::Result<base::Bytes> LocalPackage::mediaPermitForExactChannel(
    const base::Context& ctx, base::ByteView request, const attachsupervisor::ChannelKey& channel) {
  auto supervisor = productRuntimeSupervisor(runtime_);
  if (!supervisor || ctx.Done()) return kRefused();
  const base::WallTime now = trustStore_.TimeNow();
  if (now.IsZero()) return kRefused();
  auto session = supervisor->MediaSessionForChannel(&ctx, channel, now);
  if (!session) return kRefused();
  auto owner = mediaOwnerForSession(*session);
  if (!owner) return kRefused();
  return owner->first->permit(ctx, request, channel);
}

base::Result<PreparedTargetMediaRequest> LocalPackage::PrepareMediaCredentials(
    const base::Context& ctx, std::uint32_t publicID, std::string_view nodeName,
    base::Duration lifetime) {
  if (ctx.Done() || publicID < 100000000 || publicID > 999999999) return kRefused();
  if (!validMediaNodeName(nodeName) || !validMediaLifetime(lifetime)) return kRefused();
  auto use = beginProducerUse(ctx);
  if (!use) return kRefused();
  atExit ending{use->release};

  std::shared_ptr<productMediaOwner> owner;
  mediaControllerClaim claim;
  int matches = 0;
  {
    std::lock_guard lock(connectionMu_);
    for (const auto& connection : runningConnections_) {
      if (!connection->ready || !connection->media) continue;
      productMediaOwner& candidate = *connection->media;
      std::lock_guard ownerLock(candidate.mu_);
      for (const auto& [key, held] : candidate.controllers_) {
        if (held.binding.PublicID.value() != publicID) continue;
        if (++matches == 1) {
          owner = connection->media;
          claim = held;
        }
      }
    }
  }
  if (matches != 1) return kRefused();
  const base::WallTime now = trustStore_.TimeNow();
  auto supervisor = productRuntimeSupervisor(runtime_);
  if (now.IsZero() || !supervisor) return kRefused();
  auto session = supervisor->SelectMediaSession(&use->ctx, fingerprint32(owner->target_),
                                                fingerprint32(claim.binding), now);
  if (!session) return kRefused();
  return prepareTargetMediaRequest(use->ctx, owner, *session, nodeName, lifetime, claim, now);
}

base::Result<PreparedTargetMediaRequest> LocalPackage::prepareMediaCredentialsForChannel(
    const base::Context& ctx, std::string_view nodeName, base::Duration lifetime,
    const attachsupervisor::ChannelKey& channel) {
  auto supervisor = productRuntimeSupervisor(runtime_);
  if (ctx.Done() || channel.IsZero() || !supervisor) return kRefused();
  if (!validMediaNodeName(nodeName) || !validMediaLifetime(lifetime)) return kRefused();
  auto use = beginProducerUse(ctx);
  if (!use) return kRefused();
  atExit ending{use->release};
  const base::WallTime now = trustStore_.TimeNow();
  if (now.IsZero()) return kRefused();
  auto session = supervisor->MediaSessionForChannel(&use->ctx, channel, now);
  if (!session) return kRefused();
  auto owner = mediaOwnerForSession(*session);
  if (!owner) return kRefused();
  return prepareTargetMediaRequest(use->ctx, owner->first, *session, nodeName, lifetime,
                                   owner->second, now);
}

base::Result<PreparedTargetMediaRequest> LocalPackage::prepareTargetMediaRequest(
    const base::Context& ctx, const std::shared_ptr<productMediaOwner>& owner,
    const attachsupervisor::MediaSession& session, std::string_view nodeName,
    base::Duration lifetime, const mediaControllerClaim& claim, base::WallTime now) {
  if (!owner || now.IsZero()) return kRefused();
  auto authorized = session.AuthorizationExpiry(&ctx, now);
  if (!authorized) return kRefused();
  const base::WallTime requestTime = trustStore_.RequestTime();
  if (requestTime.IsZero() || requestTime > now) return kRefused();
  auto expiry = requestTime.Add(std::chrono::duration_cast<std::chrono::milliseconds>(lifetime));
  if (!expiry) return kRefused();
  base::WallTime expires = *expiry;
  if (!authorized->IsZero() && *authorized < expires) expires = *authorized;
  auto issuedAt = unixSeconds(requestTime);
  auto expiresAt = unixSeconds(expires);
  if (!issuedAt || !expiresAt) return kRefused();

  PreparedTargetMediaRequest request;
  request.owner = this;
  request.media = owner;
  request.session = std::make_shared<attachsupervisor::MediaSession>(session);
  request.controller = claim;
  request.scope.NodeID = std::string(nodeName);
  request.scope.TargetFingerprint = fingerprint32(owner->target_);
  request.scope.ControllerFingerprint = fingerprint32(claim.binding);
  request.scope.ParticipantFingerprint = request.scope.TargetFingerprint;
  request.scope.IssuedAtSeconds = *issuedAt;
  request.scope.ExpiresAtSeconds = *expiresAt;
  base::SystemRandom().Fill(base::MutableByteView(request.scope.RequestID));
  if (base::crypto::IsAllZero(request.scope.RequestID)) return kRefused();
  if (!targetMediaCurrent(ctx, request)) return kRefused();
  return request;
}

bool LocalPackage::targetMediaCurrent(const base::Context& ctx,
                                      const PreparedTargetMediaRequest& request) {
  if (ctx.Done() || request.owner != this || !request.media || !request.session) return false;
  const base::WallTime now = trustStore_.TimeNow();
  auto seconds = unixSeconds(now);
  if (now.IsZero() || !seconds || *seconds >= request.scope.ExpiresAtSeconds) return false;
  auto connection = request.media->connection();
  if (!connection) return false;
  std::optional<cspconnectioninfo::VerifiedTrust> trust;
  {
    std::lock_guard lock(connectionMu_);
    if (!runningConnections_.contains(connection) || connection->media != request.media ||
        !connection->ready)
      return false;
    trust.emplace(connection->trust);
  }
  if (trustStore_.RequireCurrentRegistryAuthority(*trust)) return false;
  return bool(request.session->AuthorizationExpiry(&ctx, now));
}

}  // namespace csplocalpackage
