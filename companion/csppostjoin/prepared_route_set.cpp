#include "companion/csppostjoin/prepared_route_set.h"

#include "base/ct.h"
#include "companion/csppostjoin/status2.h"

namespace csppostjoin {
namespace {

using base::ByteView;
using base::Error;

struct RouteTexts {
  std::string_view role;
  const Error& unavailable;
  const Error& rejected;
};

const RouteTexts kPrimaryCapability{kRolePrimaryLogin, ErrPrimaryRegistryCapabilityUnavailable,
                                    ErrPrimaryRegistryCapability};
const RouteTexts kRetryCapability{kRoleStatus2NormalRetry, ErrRetryRegistryCapabilityUnavailable,
                                  ErrRetryRegistryCapability};

// The ticket fields every post-join Relay ticket shares, against one capability.
bool ticketMatches(const verifiedCapability& capability, std::string_view role,
                   ByteView routeAuthorityID, ByteView routeHandle, ByteView capabilityDigest,
                   ByteView agentDigest, ByteView companionDigest, std::uint64_t generation) {
  auto body = capability.body();
  return body && body->Role == role && generation >= body->Generation &&
         generation <= kMaxTicketGeneration &&
         sameBytes(routeAuthorityID, body->RouteAuthorityID) &&
         sameBytes(routeHandle, body->RouteHandle) && capabilityDigest.size() == 32 &&
         sameBytes(capabilityDigest, capability.digest()) &&
         sameBytes(agentDigest, body->AgentBindingSHA256) &&
         sameBytes(companionDigest, body->CompanionBindingSHA256);
}

bool releaseRuleHolds(ByteView releaseDigest, ByteView expected) {
  if (expected.size() != 32) return false;
  if (base::crypto::IsAllZero(expected)) return releaseDigest.empty();
  return releaseDigest.size() == 32 && sameDigest(releaseDigest, expected);
}

bool observationMatches(const verifiedCapability& capability, std::string_view role,
                        ByteView encoded) {
  auto observation = DecodeWaitingObservation(encoded);
  auto body = capability.body();
  if (!observation || !body || observation->Role != role) return false;
  if (!ticketMatches(capability, role, observation->RouteAuthorityID, observation->RouteHandle,
                     observation->CapabilitySHA256, body->AgentBindingSHA256,
                     observation->CompanionBindingSHA256, observation->EffectGeneration))
    return false;
  // A retry observation is checked as a ticket without a release, none
  // expected: the release rule holds by itself.
  return observation->WaitingAtMS >= body->IssuedAtMS &&
         observation->RouteExpiresAtMS == body->ExpiresAtMS;
}

Error lend(const verifiedCapability& capability, const PreparedRouteSet::CapabilityCallback& cb,
           const RouteTexts& texts) {
  if (!capability.present() || !cb) return texts.unavailable;
  auto projection = RegistryVerifiedCapability(capability).Projection();
  base::Bytes copy = base::ToBytes(capability.encoded());
  if (!projection || copy.empty() || projection->Body.Role != texts.role) {
    base::Wipe(copy);
    return texts.rejected;
  }
  Error result = cb(copy, *projection);
  base::Wipe(copy);
  return result;
}

}  // namespace

parentBoundRouteSet PreparedRouteSet::routeSet() const {
  return state_ ? state_->routeSet : parentBoundRouteSet();
}

base::Bytes PreparedRouteSet::Bytes() const { return base::ToBytes(routeSet().encoded()); }

std::array<std::uint8_t, 32> PreparedRouteSet::Digest() const {
  std::array<std::uint8_t, 32> out{};
  const parentBoundRouteSet set = routeSet();
  if (set.digest().size() == 32) std::copy(set.digest().begin(), set.digest().end(), out.begin());
  return out;
}

base::Bytes PreparedRouteSet::EnrollmentContextBytes() const {
  return state_ ? state_->enrollmentContextBytes : base::Bytes();
}
base::Bytes PreparedRouteSet::PreparedBindingBytes() const {
  return state_ ? state_->preparedBindingBytes : base::Bytes();
}
base::Bytes PreparedRouteSet::ArtifactAuthorityBytes() const {
  return state_ ? state_->artifactAuthorityBytes : base::Bytes();
}

Error PreparedRouteSet::WithPrimaryRegistryCapability(const CapabilityCallback& callback) const {
  return lend(routeSet().primary(), callback, kPrimaryCapability);
}

Error PreparedRouteSet::WithRetryRegistryCapability(const CapabilityCallback& callback) const {
  return lend(routeSet().retry(), callback, kRetryCapability);
}

Error PreparedRouteSet::ValidatePrimaryRelayTicketBinding(
    ByteView routeAuthorityID, ByteView routeHandle, ByteView capabilityDigest,
    ByteView agentBindingDigest, ByteView companionBindingDigest, std::uint64_t generation) const {
  if (!present()) return ErrPrimaryTicketBindingUnavailable;
  if (!ticketMatches(routeSet().primary(), kRolePrimaryLogin, routeAuthorityID, routeHandle,
                     capabilityDigest, agentBindingDigest, companionBindingDigest, generation))
    return ErrPrimaryTicketBinding;
  return Error();
}

Error PreparedRouteSet::ValidateRetryRelayTicketBinding(
    ByteView routeAuthorityID, ByteView routeHandle, ByteView capabilityDigest,
    ByteView agentBindingDigest, ByteView companionBindingDigest, ByteView releaseDigest,
    std::uint64_t generation, ByteView expectedReleaseDigest) const {
  if (!present()) return ErrRetryTicketBindingUnavailable;
  if (!ticketMatches(routeSet().retry(), kRoleStatus2NormalRetry, routeAuthorityID, routeHandle,
                     capabilityDigest, agentBindingDigest, companionBindingDigest, generation) ||
      !releaseRuleHolds(releaseDigest, expectedReleaseDigest))
    return ErrRetryTicketBinding;
  return Error();
}

base::Result<std::chrono::nanoseconds> PreparedRouteSet::RegistrationTimeout(
    base::WallTime now) const {
  if (!present() || now.IsZero()) return base::Fail(ErrRegistrationDeadlineUnavailable);
  auto body = routeSet().primary().body();
  auto ms = now.UnixMillis();
  if (!body || !ms || *ms < 0 || body->ExpiresAtMS <= std::uint64_t(*ms))
    return base::Fail(ErrRegistrationDeadlineExpired);
  const std::uint64_t left = body->ExpiresAtMS - std::uint64_t(*ms);
  if (left > kMaxCapabilityLifetimeMS) return base::Fail(ErrRegistrationDeadline);
  return std::chrono::milliseconds(left);
}

Error PreparedRouteSet::ValidatePrimaryWaitingObservation(ByteView observation) const {
  if (!present()) return ErrPrimaryObservationUnavailable;
  if (!observationMatches(routeSet().primary(), kRolePrimaryLogin, observation))
    return ErrPrimaryObservation;
  return Error();
}

Error PreparedRouteSet::ValidateRetryWaitingObservation(ByteView observation) const {
  if (!present()) return ErrRetryObservationUnavailable;
  if (!observationMatches(routeSet().retry(), kRoleStatus2NormalRetry, observation))
    return ErrRetryObservation;
  return Error();
}

Error validateRestoredContextAgreement(const EnrollmentContext& e,
                                       const PreparedBindingContext& b) {
  if (!sameBytes(e.EnrollmentID, b.EnrollmentID) ||
      !sameBytes(e.JoinTranscriptSHA256, b.EnrollmentTranscript) ||
      !sameBytes(e.ConsentRecordSHA256, b.ConsentRecordSHA256) ||
      !sameBytes(e.EffectiveGrantSHA256, b.EffectiveGrantSHA256))
    return ErrPersistedContextMismatch;
  return Error();
}

base::Result<PreparedRouteSet> RestorePreparedRouteSet(ByteView routeSet,
                                                       ByteView enrollmentContext,
                                                       ByteView preparedBinding,
                                                       ByteView artifactAuthority,
                                                       ByteView companionPublicKey) {
  auto set = verifyRouteSet(routeSet, companionPublicKey);
  auto e = DecodeEnrollmentContext(enrollmentContext);
  auto b = DecodePreparedBindingContext(preparedBinding);
  auto a = DecodeArtifactServiceAuthority(artifactAuthority);
  if (!set || !e || !b || !a || validateRestoredContextAgreement(*e, *b))
    return base::Fail(ErrPersistedRouteSet);
  auto primary = set->primary().body();
  auto retry = set->retry().body();
  if (!primary || !retry || validateCapabilityContexts(*primary, *e, *b, *a) ||
      validateCapabilityContexts(*retry, *e, *b, *a))
    return base::Fail(ErrPersistedRouteSetContext);
  auto state = std::make_shared<preparedRouteSetState>();
  state->routeSet = parentBoundRouteSet::restored(*set);
  state->enrollmentContextBytes = base::ToBytes(enrollmentContext);
  state->preparedBindingBytes = base::ToBytes(preparedBinding);
  state->artifactAuthorityBytes = base::ToBytes(artifactAuthority);
  return PreparedRouteSet(std::move(state));
}

void PrintTo(const PreparedRouteSet&, std::ostream* os) {
  *os << "post-Join prepared route set [redacted]";
}

}  // namespace csppostjoin
