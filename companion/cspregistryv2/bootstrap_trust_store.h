// The registry trust store (cspregistrytrust::Store) in the role a bootstrap
// client trust asks of it (discovery_client.h): judging a packaged bootstrap
// at a given time, and running a bounded attempt under it with the store's
// clocks set to that time.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/bootstrap_trust.h"
#include "companion/cspregistrytrust/store.h"
#include "companion/cspregistryv2/discovery_client.h"

namespace cspregistryv2 {

class registryBootstrapTrustStore final : public bootstrapTrustStore {
 public:
  explicit registryBootstrapTrustStore(std::shared_ptr<const cspregistrytrust::Store> store)
      : store_(std::move(store)) {}

  // The store's wall clock; the zero time without a store.
  base::WallTime TimeNow() const override;
  // The store's check on a view whose clocks read `at`; its errors unchanged.
  base::Error RequireCurrentBootstrapVerifiedAt(
      const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust,
      base::WallTime at) const override;
  // The store's check of `trust` prepared once (cspregistrytrust's
  // PreparedBootstrapTrust), on a view whose clocks read each call's `at`.
  // It holds the store, not this object.
  std::function<base::Error(base::WallTime)> BootstrapCheck(
      const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust) const override;
  // The store's bounded attempt on a view whose clocks read `at`; its
  // errors unchanged (a failing step comes back joined under the store's
  // failure text).
  base::Error WithCurrentBootstrapVerifiedBoundedAttemptAt(
      const base::Context& ctx, const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust,
      base::WallTime at, const std::function<base::Error()>& step) const override;

  const std::shared_ptr<const cspregistrytrust::Store>& store() const { return store_; }

 private:
  base::Result<cspregistrytrust::Store> viewAt(base::WallTime at) const;

  const std::shared_ptr<const cspregistrytrust::Store> store_;
};

}  // namespace cspregistryv2
