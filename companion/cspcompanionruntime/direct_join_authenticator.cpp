#include "companion/cspcompanionruntime/direct_join_authenticator.h"

#include <cstdint>
#include <string_view>

#include "base/ct.h"
#include "companion/cspcompanionruntime/tcp_protocol_host.h"
#include "companion/cspidentity/public_id.h"
#include "companion/cspjoinruntime/join.h"
#include "companion/cspwire/join.h"

namespace cspcompanionruntime {
namespace {

constexpr std::uint64_t kMillisLimit = std::uint64_t{1} << 63;
constexpr std::string_view kPartnerProduct = "qs-link";

// True when the expiry (below 2^63 ms, checked first) lies before `tMillis`.
bool expiredBefore(std::uint64_t expiresAtMS, std::int64_t tMillis) {
  return static_cast<std::int64_t>(expiresAtMS) < tMillis;
}

// The effect under which the join's commits run: only while the Join's
// context still carries the bootstrap's mark and the intent is current.
cspjoinruntime::AuthorityEffect directAuthorityEffect(base::Context joinCtx,
                                                      std::function<base::WallTime()> now,
                                                      std::uint64_t expiresAtMS) {
  return [joinCtx = std::move(joinCtx), now = std::move(now),
          expiresAtMS](const cspjoinruntime::CommitStep& step) -> base::Error {
    const base::WallTime t = now ? now() : base::WallTime();
    const auto ms = t.UnixMillis();
    if (!directBootstrapAuthenticated(joinCtx) || joinCtx.Done() || !ms ||
        expiredBefore(expiresAtMS, *ms))
      return ErrDirectJoinAuthorityExpired;
    return step(cspjoinflow::Time::FromWallTime(t));
  };
}

base::Result<cspjoinruntime::AuthenticatedBinding> authenticate(const DirectJoinAuthority& a,
                                                                const base::Context& ctx,
                                                                base::ByteView intent,
                                                                cspjoinflow::Time intentTime) {
  if (!directBootstrapAuthenticated(ctx) || ctx.Done() || intentTime.IsZero())
    return base::Fail(ErrDirectJoinAuthorityUnavailable);

  auto decoded = cspwire::DecodeJoinIntent(intent);
  if (!decoded) return base::Fail(ErrDirectJoinIntentRejected);
  const cspwire::JoinIntentBody& body = decoded->body;
  if (body.ExpiresAtMS >= kMillisLimit || body.AgentRegisteredAtMS >= kMillisLimit ||
      expiredBefore(body.ExpiresAtMS, intentTime.UnixMillis()))
    return base::Fail(ErrDirectJoinIntentRejected);

  if (!a.CompanionIdentity) return base::Fail(ErrDirectJoinPartnerRejected);
  auto identity = a.CompanionIdentity();
  if (!identity) return base::Fail(ErrDirectJoinPartnerRejected);
  identity->PrivateKey.Clear();  // only the public binding is read here
  const cspidentity::Binding& companion = identity->Binding;
  if (body.Realm != companion.Realm.text() || body.CompanionPublicID != companion.PublicID.Wire())
    return base::Fail(ErrDirectJoinPartnerRejected);
  if (!a.Admission ||
      a.Admission->VerifyRemoteEnvelope(body.AgentProductRelease.view(), kPartnerProduct))
    return base::Fail(ErrDirectJoinPartnerRejected);

  auto agentID = cspidentity::ParsePublicID(body.AgentPublicID);
  if (!agentID) return base::Fail(agentID.error());
  auto binding = cspidentity::NewBinding(
      companion.Realm, cspidentity::kKindAgent, *agentID, body.AgentDisplayName,
      body.AgentGeneration, body.AgentPublicKey.view(),
      base::WallTime::FromUnixMillis(static_cast<std::int64_t>(body.AgentRegisteredAtMS)));
  if (!binding ||
      !base::crypto::ConstantTimeEqual(binding->Fingerprint.view(), body.AgentFingerprint.view()))
    return base::Fail(ErrDirectJoinAgentIdentityRejected);

  if (!a.Reserve) return base::Fail(cspsessionhosts::ErrMaintenanceContinuationUnavailable);
  auto reservation =
      a.Reserve(intent, base::WallTime::FromUnixNanosFloor(intentTime.UnixNanos()), *binding);
  if (!reservation || reservation->known || reservation->continuation)
    return base::Fail(cspsessionhosts::ErrMaintenanceContinuationUnavailable);

  auto authenticated = cspjoinruntime::NewAuthenticatedBinding(
      directAuthorityEffect(ctx, a.Now, body.ExpiresAtMS), *binding);
  if (!authenticated || !a.Resolver ||
      a.Resolver->rememberAuthenticated(intent, intentTime, *binding))
    return base::Fail(ErrDirectJoinIdentityProjectionRejected);
  return authenticated;
}

}  // namespace

cspsessionhosts::JoinIntentAuthenticator directJoinIntentAuthenticator(
    DirectJoinAuthority authority) {
  return [a = std::move(authority)](const base::Context& ctx, base::ByteView intent,
                                    cspjoinflow::Time intentTime) {
    return authenticate(a, ctx, intent, intentTime);
  };
}

}  // namespace cspcompanionruntime
