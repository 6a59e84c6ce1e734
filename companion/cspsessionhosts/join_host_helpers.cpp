#include "companion/cspsessionhosts/join_host_helpers.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "base/ct.h"
#include "base/sync.h"
#include "companion/cspidentity/identity_text.h"

namespace cspsessionhosts {

std::chrono::nanoseconds joinRunTimeout(std::chrono::nanoseconds timeout) {
  if (timeout > std::chrono::nanoseconds::zero() && timeout <= kJoinRunLimit) return timeout;
  return kJoinRunLimit;
}

base::Result<cspsupervisor::Hash32> joinConsentTarget(const cspsupervisor::ConsentRequest& request,
                                                      const cspidentity::Binding& companion) {
  auto digest = cspsupervisor::EffectiveGrantDigest(request.CanonicalGrant);
  if (!digest) return base::Fail(ErrJoinConsentTargetRejected);
  cspsupervisor::Hash32 identity{};
  base::ByteView fp = companion.Fingerprint.view();
  std::copy_n(fp.begin(), std::min(fp.size(), identity.size()), identity.begin());
  if (!(request.Realm == companion.Realm) ||
      !base::crypto::ConstantTimeEqual(request.CompanionIdentity, identity) ||
      request.CompanionPublicID != companion.PublicID ||
      request.CompanionName != companion.DisplayName)
    return base::Fail(ErrJoinConsentTargetRejected);
  return *digest;
}

base::Result<attachsupervisor::AttachmentProposal> joinAttachmentProposal(
    const cspjoinflow::OfferSummary& offer, const cspsupervisor::ConsentRequest& request) {
  if (base::crypto::IsAllZero(offer.AgentFingerprint) ||
      base::crypto::IsAllZero(offer.RequestedGrantDigest) || offer.AgentPublicID.Validate() ||
      offer.AgentDisplayName.empty())
    return base::Fail(ErrJoinProposalRejected);
  attachsupervisor::AttachmentProposal p;
  p.ControllerName = offer.AgentDisplayName;
  p.ControllerPublicID = offer.AgentPublicID;
  p.ControllerIdentity = offer.AgentFingerprint;
  p.Realm = request.Realm;
  p.Profile = std::string(kJoinProfile);
  p.RequestedGrantHash = offer.RequestedGrantDigest;
  p.ReconnectWindow = request.ReconnectWindow;
  p.AuthorizationExpiry = request.AuthorizationExpiry;
  return p;
}

cspsupervisor::EffectiveConsent joinEffectiveConsent(const cspsupervisor::ConsentRequest& request,
                                                     const cspsupervisor::Hash32& grantHash,
                                                     const cspsupervisor::Hash32& transcript) {
  cspsupervisor::EffectiveConsent c;
  c.GrantHash = grantHash;
  c.GrantVersion = request.GrantVersion;
  c.TranscriptHash = transcript;
  c.AuthorizedAt = request.AuthorizedAt;
  c.EndpointIdentity = request.EndpointIdentity;
  c.CompanionIdentity = request.CompanionIdentity;
  c.CompanionPublicID = request.CompanionPublicID;
  c.CompanionName = request.CompanionName;
  c.Capabilities = std::vector<std::string>(request.EffectiveCapabilities);
  c.Workspace = request.Workspace;
  c.AllowedRoots = std::vector<std::string>(request.AllowedRoots);
  c.Quota = request.Quota;
  c.PrivilegeLevel = request.PrivilegeLevel;
  c.IdleWindow = request.IdleWindow;
  c.ResumptionWindow = request.ResumptionWindow;
  c.SupervisorRights = std::vector<std::string>(request.SupervisorRights);
  c.RevocationRights = std::vector<std::string>(request.RevocationRights);
  c.GlobalResourceRights = std::vector<std::string>(request.GlobalResourceRights);
  c.Classifications = std::vector<cspsupervisor::CapabilityClassification>(request.Classifications);
  c.Lifetime = request.Lifetime;
  c.AuthorizationExpiry = request.AuthorizationExpiry;
  return c;
}

bool bindingMatchesJoin(const cspidentity::Realm& realm, const cspidentity::Binding& binding,
                        const cspjoinflow::OfferSummary& offer) {
  if (binding.Validate()) return false;
  if (binding.Kind != cspidentity::kKindAgent || !(binding.Realm == realm)) return false;
  if (binding.PublicID != offer.AgentPublicID || binding.DisplayName != offer.AgentDisplayName)
    return false;
  if (binding.Fingerprint.size() != offer.AgentFingerprint.size()) return false;
  return base::crypto::ConstantTimeEqual(binding.Fingerprint.view(), offer.AgentFingerprint);
}

base::Result<base::CancelableContext> localJoinDecisionContext(const base::Context& parent,
                                                               base::WallTime now,
                                                               cspjoinflow::Time offerExpiry,
                                                               base::WallTime authorizationExpiry,
                                                               base::ContinuousClock& clock) {
  if (parent.Done() || now.IsZero() || offerExpiry.IsZero()) return base::Fail(ErrJoinOfferExpired);
  auto nowNanos = now.UnixNanos();
  if (!nowNanos) return base::Fail(ErrJoinOfferExpired);
  // Saturating: a far expiry only makes the limit long, never wraps it.
  auto remaining = [&](std::int64_t expiry) {
    if (expiry < 0 && *nowNanos > 0) return std::int64_t{0};
    std::int64_t d = 0;
    if (__builtin_sub_overflow(expiry, *nowNanos, &d))
      return std::numeric_limits<std::int64_t>::max();
    return d;
  };
  std::int64_t limit = remaining(offerExpiry.UnixNanos());
  if (!authorizationExpiry.IsZero()) {
    auto authNanos = authorizationExpiry.UnixNanos();
    if (authNanos) limit = std::min(limit, remaining(*authNanos));
  }
  if (limit <= 0) return base::Fail(ErrJoinOfferExpired);
  return base::WithTimeout(parent, std::chrono::nanoseconds(limit), clock);
}

std::tuple<std::string, std::string, bool, base::Error> invokeLocalJoinConsent(
    const base::Context& ctx, const LocalJoinConsent& confirm, const JoinConsentPrompt& prompt) {
  if (ctx.Done() || !confirm) return {"", "", false, ErrJoinConsentCancelled};
  using Answer = std::tuple<std::string, std::string, bool, base::Error>;
  base::OneSlot<Answer> slot;
  // Detached: the person may keep the prompt open after the join has ended;
  // the task ends with the callback and its late answer is dropped.
  std::thread([slot, confirm, ctx, prompt] { slot.Offer(confirm(ctx, prompt)); }).detach();
  auto answer = slot.Take(ctx);
  if (!answer) return {"", "", false, ErrJoinConsentCancelled};
  return std::move(*answer);
}

base::Result<cspidentity::Binding> invokeJoinAgentResolver(const base::Context& ctx,
                                                           const JoinAgentResolver& resolve,
                                                           const cspjoinflow::OfferSummary& offer) {
  if (ctx.Done() || !resolve) return base::Fail(ErrJoinResolverCancelled);
  base::OneSlot<base::Result<cspidentity::Binding>> slot;
  std::thread([slot, resolve, ctx, offer] { slot.Offer(resolve(ctx, offer)); }).detach();
  auto answer = slot.Take(ctx);
  if (!answer) return base::Fail(ErrJoinResolverCancelled);
  return std::move(*answer);
}

}  // namespace cspsessionhosts
