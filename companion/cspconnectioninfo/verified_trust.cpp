#include "companion/cspconnectioninfo/verified_trust.h"

#include "companion/cspidentity/account_authority.h"

namespace cspconnectioninfo {

VerifiedTrust::VerifiedTrust() = default;
VerifiedTrust::VerifiedTrust(const VerifiedTrust&) = default;
VerifiedTrust::VerifiedTrust(VerifiedTrust&&) noexcept = default;
VerifiedTrust& VerifiedTrust::operator=(const VerifiedTrust&) = default;
VerifiedTrust& VerifiedTrust::operator=(VerifiedTrust&&) noexcept = default;
VerifiedTrust::~VerifiedTrust() = default;

ArtifactRootEntry VerifiedTrust::Root() const { return root_; }
cspidentity::RegistryTrustBundle VerifiedTrust::RegistryBundle() const { return registryBundle_; }
cspidentity::Binding VerifiedTrust::Companion() const { return companion_; }

bool VerifiedTrust::MatchesCompanion(const cspidentity::Binding& binding) const {
  return companion_.Equal(binding);
}

bool VerifiedTrust::AllowsRegistryResolvedAddress(const IPAddress& address) const {
  return registryEndpoint_.allowsResolvedAddress(address);
}

base::Error VerifiedTrust::RequireFreshContext(base::WallTime now,
                                               base::Duration continuous) const {
  const auto nowMS = presentMillis(now);
  if (!nowMS || !fresh_) return ErrConnectionFreshnessUnavailable;
  if (delegation_ && delegation_->requireAt(*nowMS)) return ErrConnectionFreshnessUnavailable;
  return fresh_->requireCurrent(connectionInfoID_, std::int64_t(*nowMS), continuous);
}

base::Error VerifiedTrust::RequireFreshContextSample(
    const FreshContext::WallSampler& wall, const base::ContinuousClock* continuous) const {
  if (!wall) return ErrConnectionFreshnessUnavailable;
  if (!fresh_) return ErrFreshnessUnavailable;
  if (!delegation_) return fresh_->requireCurrentSample(connectionInfoID_, wall, continuous);
  // The delegation is asked at the very reading the context then records.
  const auto sampler = [&wall, delegation = delegation_]() -> base::WallTime {
    const base::WallTime reading = wall();
    const auto ms = presentMillis(reading);
    if (!ms || delegation->requireAt(*ms)) return base::WallTime();
    return reading;
  };
  return fresh_->requireCurrentSample(connectionInfoID_, sampler, continuous);
}

base::Result<FreshReading> VerifiedTrust::RequireFreshContextReading(
    const FreshContext::ReadingSampler& sample) const {
  if (!sample || !fresh_) return base::Fail(ErrConnectionFreshnessUnavailable);
  if (!delegation_) return fresh_->requireCurrentReading(connectionInfoID_, sample);
  // The delegation is asked at the very reading the context then records.
  const auto delegated = [&sample, delegation = delegation_]() -> base::Result<FreshReading> {
    auto reading = sample();
    if (!reading) return reading;
    const auto ms = presentMillis(reading->wall);
    if (!ms || delegation->requireAt(*ms)) return base::Fail(ErrConnectionFreshnessUnavailable);
    return reading;
  };
  return fresh_->requireCurrentReading(connectionInfoID_, delegated);
}

base::Error VerifiedTrust::RequireAuthorityAt(base::WallTime now) const {
  const auto nowMS = presentMillis(now);
  if (!nowMS) return cspidentity::ErrAccountAuthority;
  if (delegation_)
    return delegation_->requireAt(*nowMS) ? cspidentity::ErrAccountAuthority : base::Error();
  if (!registryScope_.Equal(manufacturerRegistryScope(root_.Audience)))
    return cspidentity::ErrAccountAuthority;
  return {};
}

base::Result<std::array<std::uint8_t, 32>> VerifiedTrust::CustomerRuntimeScopeDigest() const {
  // A service trust has no sealed flag; its product role stands in for it.
  if (!cspidentity::AccountProductRole(productRole_))
    return base::Fail(cspidentity::ErrAccountAuthority);
  return customerRuntimeScopeDigest(
      registryScope_,
      delegation_ ? std::optional<std::string>(delegation_->registrationID()) : std::nullopt,
      manifest_.Realm, registryBundle_.PreferredKeyID);
}

std::string VerifiedTrust::String() const { return "verified service trust [redacted]"; }

void PrintTo(const VerifiedTrust& trust, std::ostream* os) { *os << trust.String(); }

}  // namespace cspconnectioninfo
