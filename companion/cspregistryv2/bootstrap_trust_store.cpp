#include "companion/cspregistryv2/bootstrap_trust_store.h"

namespace cspregistryv2 {

base::WallTime registryBootstrapTrustStore::TimeNow() const {
  return store_ ? store_->TimeNow() : base::WallTime();
}

base::Result<cspregistrytrust::Store> registryBootstrapTrustStore::viewAt(base::WallTime at) const {
  if (!store_) return base::Fail(ErrDiscoveryAuthorityUnavailable);
  return store_->WithTimeSource([at] { return at; });
}

base::Error registryBootstrapTrustStore::RequireCurrentBootstrapVerifiedAt(
    const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust, base::WallTime at) const {
  auto view = viewAt(at);
  if (!view) return view.error();
  return view->RequireCurrentBootstrapVerified(trust);
}

std::function<base::Error(base::WallTime)> registryBootstrapTrustStore::BootstrapCheck(
    const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust) const {
  return [store = store_, prepared = cspregistrytrust::PreparedBootstrapTrust(trust)](
             base::WallTime at) -> base::Error {
    if (!store) return ErrDiscoveryAuthorityUnavailable;
    auto view = store->WithTimeSource([at] { return at; });
    if (!view) return view.error();
    return view->RequireCurrentPreparedBootstrap(prepared);
  };
}

base::Error registryBootstrapTrustStore::WithCurrentBootstrapVerifiedBoundedAttemptAt(
    const base::Context& ctx, const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust,
    base::WallTime at, const std::function<base::Error()>& step) const {
  auto view = viewAt(at);
  if (!view) return view.error();
  return view->WithCurrentBootstrapVerifiedBoundedAttempt(ctx, trust, [&step](base::WallTime) {
    return step ? step() : ErrDiscoveryAuthorityUnavailable;
  });
}

}  // namespace cspregistryv2
