#include "companion/cspcompanionrecords/product_join_resolver.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/ct.h"
#include "companion/cspwire/cbor.h"
#include "companion/cspwire/envelope.h"
#include "companion/cspwire/join.h"

namespace cspcompanionrecords {
namespace {

constexpr std::uint64_t kMillisLimit = std::uint64_t{1} << 63;

// OR of the XOR of every byte: the time does not depend on where they differ.
bool sameBytes32(base::ByteView a, base::ByteView b) {
  if (a.size() != 32 || b.size() != 32) return false;
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < 32; ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

bool sameDigest(const std::array<std::uint8_t, 32>& a, const std::array<std::uint8_t, 32>& b) {
  return sameBytes32(a, b);
}

}  // namespace

bool productBindingMatchesSummary(cspidentity::PublicID publicID, std::string_view displayName,
                                  base::ByteView fingerprint, const cspidentity::Binding& binding) {
  if (binding.Validate() || binding.Kind != cspidentity::kKindAgent) return false;
  if (binding.PublicID != publicID || binding.DisplayName != displayName) return false;
  return sameBytes32(binding.Fingerprint.view(), fingerprint);
}

base::Result<productJoinResolution> productJoinResolutionFromIntent(
    base::ByteView intent, const cspidentity::Binding& binding) {
  const base::Error rejected = ErrProductJoinResolutionRejected;
  if (binding.Validate() || binding.Kind != cspidentity::kKindAgent) return base::Fail(rejected);
  cspwire::Envelope envelope;
  if (cspwire::UnmarshalExact(intent, envelope)) return base::Fail(rejected);
  cspwire::JoinIntentBody body;
  if (cspwire::UnmarshalExact(envelope.Body.view(), body)) return base::Fail(rejected);
  if (body.ExpiresAtMS == 0 || body.ExpiresAtMS >= kMillisLimit) return base::Fail(rejected);
  if (body.RequestedGrantDigest.size() != 32 || body.AgentFingerprint.size() != 32)
    return base::Fail(rejected);
  if (body.AgentPublicID != binding.PublicID.Wire() ||
      body.AgentDisplayName != binding.DisplayName || body.Realm != binding.Realm.text())
    return base::Fail(rejected);
  if (base::crypto::IsAllZero(body.AgentFingerprint.view()) ||
      base::crypto::IsAllZero(body.RequestedGrantDigest.view()))
    return base::Fail(rejected);
  if (!productBindingMatchesSummary(binding.PublicID, binding.DisplayName,
                                    body.AgentFingerprint.view(), binding))
    return base::Fail(rejected);
  auto companion = cspidentity::ParsePublicID(body.CompanionPublicID);
  if (!companion) return base::Fail(rejected);
  // An expiry beyond what the join's time holds (the year 2262) cannot be
  // compared with one.
  const auto expiresAt = cspjoinflow::Time::FromWallTime(
      base::WallTime::FromUnixMillis(static_cast<std::int64_t>(body.ExpiresAtMS)));
  if (expiresAt.IsZero()) return base::Fail(rejected);

  productJoinResolution out;
  out.binding = binding;  // a Binding owns its byte strings
  std::copy_n(body.RequestedGrantDigest.begin(), 32, out.requestedGrant.begin());
  out.companionPublicID = *companion;
  out.intentExpiresAt = expiresAt;
  return out;
}

void productJoinResolver::prune(cspjoinflow::Time t) {
  std::erase_if(pending_, [t](const productJoinResolution& r) { return !(r.intentExpiresAt > t); });
}

base::Error productJoinResolver::rememberAuthenticated(base::ByteView intent,
                                                       cspjoinflow::Time intentTime,
                                                       const cspidentity::Binding& binding) {
  if (intentTime.IsZero()) return ErrProductJoinProjectionUnavailable;
  auto resolution = productJoinResolutionFromIntent(intent, binding);
  if (!resolution || !(intentTime < resolution->intentExpiresAt))
    return ErrProductJoinResolutionRejected;
  std::lock_guard lock(mu_);
  prune(intentTime);
  if (pending_.size() >= kProductJoinPendingResolutions) return ErrProductJoinResolutionCapacity;
  pending_.push_back(std::move(*resolution));
  return base::Error();
}

base::Result<cspidentity::Binding> productJoinResolver::Resolve(
    const base::Context& ctx, const cspjoinflow::OfferSummary& summary) {
  if (ctx.Done() || summary.AgentPublicID.Validate() ||
      base::crypto::IsAllZero(summary.AgentFingerprint) ||
      base::crypto::IsAllZero(summary.RequestedGrantDigest) || summary.ExpiresAt.IsZero())
    return base::Fail(ErrProductAgentResolutionRejected);
  const base::WallTime reading = now_ ? now_() : base::WallTime();
  const auto now = cspjoinflow::Time::FromWallTime(reading);
  if (now.IsZero()) return base::Fail(ErrCompanionJoinTimeUnavailable);

  std::lock_guard lock(mu_);
  prune(now);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    // Every condition is evaluated, so a near miss costs what a match costs.
    const bool agent = productBindingMatchesSummary(summary.AgentPublicID, summary.AgentDisplayName,
                                                    summary.AgentFingerprint, it->binding);
    const bool grant = sameDigest(it->requestedGrant, summary.RequestedGrantDigest);
    const bool companion = it->companionPublicID == summary.CompanionPublicID;
    const bool current = !(summary.ExpiresAt > it->intentExpiresAt);
    if (agent && grant && companion && current) {
      cspidentity::Binding out = it->binding;
      pending_.erase(it);
      return out;
    }
  }
  return base::Fail(ErrProductAgentResolutionUnavailable);
}

}  // namespace cspcompanionrecords
