// The store's evaluations of each kind of verified trust, and the entry
// points that install, require or act under the authority they evaluate.
#include <memory>
#include <utility>

#include "companion/cspregistrytrust/store.h"

namespace cspregistrytrust {

// ---- Evaluations --------------------------------------------------------------------

// Each evaluation is bound to its own copy of a verified trust object, so
// what it derives from the material alone is the same on every call: that is
// derived once, when the evaluation is made (before the store's lock), and
// each call under the lock reads the time and runs only the checks at it.
namespace {
using Prepared = std::shared_ptr<const base::Result<PreparedAuthority>>;
template <typename Trust>
Prepared prepare(const Trust& trust) {
  return std::make_shared<const base::Result<PreparedAuthority>>(
      PrepareAuthority(MaterialOf(trust)));
}
// The prepared authority when it is current at now; else `refusal`.
base::Result<Store::Current> currentAt(base::WallTime now, const Prepared& prepared,
                                       const base::Error& refusal) {
  if (!prepared || !*prepared || RequirePreparedCurrentAt(now, **prepared))
    return std::unexpected(refusal);
  return Store::Current{std::shared_ptr<const PreparedAuthority>(prepared, &**prepared), now};
}
}  // namespace

Store::Evaluation Store::currentVerified(PreparedVerifiedTrust trust) const {
  return [self = *this, trust = std::move(trust)]() -> base::Result<Current> {
    if (!self.wallClock_ || !trust.trust()) return std::unexpected(ErrVerifiedAuthority);
    const base::WallTime now = self.wallClock_();
    if (trust.trust()->RequireAuthorityAt(now)) return std::unexpected(ErrVerifiedAuthority);
    auto current = currentAt(now, trust.sharedPrepared(), ErrVerifiedAuthority);
    if (!current) return current;
    if (self.continuous_ == nullptr ||
        trust.trust()->RequireFreshContextSample(self.wallClock_, self.continuous_))
      return std::unexpected(ErrVerifiedAuthority);
    return current;
  };
}

Store::Evaluation Store::mediaReader(cspconnectioninfo::VerifiedTrust trust) const {
  Prepared prepared = prepare(trust);
  return [self = *this, trust = std::move(trust), prepared]() -> base::Result<Current> {
    if (!self.wallClock_) return std::unexpected(ErrServerAuthority);
    const base::WallTime now = self.wallClock_();
    if (trust.RequireAuthorityAt(now)) return std::unexpected(ErrAuthorityBinding);
    return currentAt(now, prepared, ErrVerifiedAuthority);
  };
}

Store::Evaluation Store::currentBootstrapVerified(PreparedBootstrapTrust trust) const {
  return [self = *this, trust = std::move(trust)]() -> base::Result<Current> {
    if (!self.wallClock_ || !trust.trust()) return std::unexpected(ErrBootstrapStore);
    const base::WallTime now = self.wallClock_();
    if (trust.trust()->RequireCurrentAt(now)) return std::unexpected(ErrBootstrapAuthority);
    return currentAt(now, trust.sharedPrepared(), ErrVerifiedAuthority);
  };
}

Store::Evaluation Store::currentProducerVerified(PreparedProducerTrust trust) const {
  return [self = *this, trust = std::move(trust)]() -> base::Result<Current> {
    if (!self.wallClock_ || !trust.trust()) return std::unexpected(ErrProducerAuthority);
    const base::WallTime now = self.wallClock_();
    if (trust.trust()->RequireCurrentAt(now)) return std::unexpected(ErrProducerAuthority);
    return currentAt(now, trust.sharedPrepared(), ErrProducerAuthority);
  };
}

// ---- Entry points -------------------------------------------------------------------

base::Result<cspidentity::RegistryTrustBundle> Store::InstallVerified(
    const cspconnectioninfo::VerifiedTrust& trust) const {
  return installCurrent(currentVerified(PreparedVerifiedTrust(trust)));
}
base::Error Store::RequireCurrentVerified(const cspconnectioninfo::VerifiedTrust& trust) const {
  return requireCurrent(currentVerified(PreparedVerifiedTrust(trust)));
}
base::Error Store::WithCurrentVerified(const cspconnectioninfo::VerifiedTrust& trust,
                                       const AuthorityAction& action) const {
  return withCurrent(currentVerified(PreparedVerifiedTrust(trust)), &action);
}
base::Error Store::WithCurrentVerifiedBoundedAttempt(const base::Context& ctx,
                                                     const cspconnectioninfo::VerifiedTrust& trust,
                                                     const AuthorityAction& attempt) const {
  return withCurrentBoundedAttempt(ctx, currentVerified(PreparedVerifiedTrust(trust)), attempt);
}
base::Error Store::RequireCurrentPreparedVerified(const PreparedVerifiedTrust& trust) const {
  return requireCurrent(currentVerified(trust));
}
base::Error Store::WithCurrentPreparedVerified(const PreparedVerifiedTrust& trust,
                                               const AuthorityAction& action) const {
  return withCurrent(currentVerified(trust), &action);
}
base::Error Store::WithCurrentPreparedVerifiedBoundedAttempt(const base::Context& ctx,
                                                             const PreparedVerifiedTrust& trust,
                                                             const AuthorityAction& attempt) const {
  return withCurrentBoundedAttempt(ctx, currentVerified(trust), attempt);
}

base::Result<cspidentity::RegistryTrustBundle> Store::InstallBootstrapVerified(
    const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust) const {
  return installCurrent(currentBootstrapVerified(PreparedBootstrapTrust(trust)));
}
base::Error Store::RequireCurrentBootstrapVerified(
    const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust) const {
  return requireCurrent(currentBootstrapVerified(PreparedBootstrapTrust(trust)));
}
base::Error Store::RequireCurrentPreparedBootstrap(const PreparedBootstrapTrust& trust) const {
  return requireCurrent(currentBootstrapVerified(trust));
}
base::Error Store::WithCurrentBootstrapVerified(
    const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust,
    const AuthorityAction& action) const {
  return withCurrent(currentBootstrapVerified(PreparedBootstrapTrust(trust)), &action);
}
base::Error Store::WithCurrentBootstrapVerifiedBoundedAttempt(
    const base::Context& ctx, const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust,
    const AuthorityAction& attempt) const {
  return withCurrentBoundedAttempt(ctx, currentBootstrapVerified(PreparedBootstrapTrust(trust)),
                                   attempt);
}

base::Result<cspidentity::RegistryTrustBundle> Store::InstallProducerVerified(
    const cspconnectioninfo::VerifiedProducerTrust& trust) const {
  return installCurrent(currentProducerVerified(PreparedProducerTrust(trust)));
}
base::Error Store::RequireCurrentProducerVerified(
    const cspconnectioninfo::VerifiedProducerTrust& trust) const {
  return requireCurrent(currentProducerVerified(PreparedProducerTrust(trust)));
}
base::Error Store::RequireCurrentPreparedProducer(const PreparedProducerTrust& trust) const {
  return requireCurrent(currentProducerVerified(trust));
}
base::Error Store::WithCurrentProducerVerified(
    const cspconnectioninfo::VerifiedProducerTrust& trust, const AuthorityAction& action) const {
  return withCurrent(currentProducerVerified(PreparedProducerTrust(trust)), &action);
}
base::Result<cspidentity::RegistryTrustBundle> Store::InstallPreparedProducer(
    const PreparedProducerTrust& trust) const {
  return installCurrent(currentProducerVerified(trust));
}
base::Error Store::WithCurrentPreparedProducer(const PreparedProducerTrust& trust,
                                               const AuthorityAction& action) const {
  return withCurrent(currentProducerVerified(trust), &action);
}

base::Error Store::RequireCurrentRegistryAuthority(
    const cspconnectioninfo::VerifiedTrust& trust) const {
  return requireCurrent(mediaReader(trust));
}

}  // namespace cspregistrytrust
