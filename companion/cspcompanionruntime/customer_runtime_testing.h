// Fakes of the runtime's ports for this package's tests: a registry time
// source over a cell the test moves, a product connection and a local package
// whose embedded profile carries a given account authority. Included by tests
// only.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "companion/cspcompanionruntime/customer_runtime_join.h"
#include "companion/cspconnectioninfo/artifact_profile.h"
#include "companion/cspcustomeraccess/test_fixture.h"
#include <gtest/gtest.h>

#include "base/hash.h"
#include "companion/cspwire/cbor.h"
#include "companion/cspjoinflow/manager.h"
#include "testkit/must.h"
#include "testkit/trust_factory.h"

namespace cspcompanionruntime::testing {

using cspcustomeraccess::testing::Fill;

inline const base::Error ErrFakeRefresh = base::Error::Fixed("fake registry time refresh failed");
inline const base::Error ErrFakeNoBounds = base::Error::Fixed("fake registry time has no bounds");
inline const base::Error ErrFakeReplaced = base::Error::Fixed("fake connection replaced");

// Bounds from a shared cell; Refresh copies `refreshed` into it (or fails)
// and may run a hook first (to end a context from inside the call).
class FakeTimeSource final : public RegistryTimeSource {
 public:
  explicit FakeTimeSource(cspcustomeraccess::testing::MovableBounds bounds)
      : bounds_(std::move(bounds)) {}
  base::Result<cspcustomeraccess::RegistryTimeBounds> Bounds() const override {
    return *bounds_.cell;
  }
  base::Error Refresh(const base::Context&) override {
    refreshes++;
    if (onRefresh) onRefresh();
    if (refreshError) return refreshError;
    if (refreshed) *bounds_.cell = *refreshed;
    return {};
  }
  std::atomic<int> refreshes{0};
  std::function<void()> onRefresh;
  base::Error refreshError;
  std::optional<cspcustomeraccess::RegistryTimeBounds> refreshed;

 private:
  cspcustomeraccess::testing::MovableBounds bounds_;
};

class FakeConnection final : public ProductConnection {
 public:
  base::Result<Digest> CustomerRuntimeScopeDigest() const override {
    if (scopeError) return base::Fail(scopeError);
    return scope;
  }
  cspidentity::Binding CompanionBinding() const override { return companion; }
  bool AccountDelegatedBootstrap() const override { return delegated; }

  Digest scope = Fill(0x5A);
  base::Error scopeError;
  cspidentity::Binding companion;
  bool delegated = false;
};

class FakePackage final : public LocalPackage {
 public:
  base::Result<cspconnectioninfo::VerifiedArtifactProfile> EmbeddedTrustProfile() const override {
    return profile;
  }
  base::Result<std::shared_ptr<RegistryTimeSource>> NewRegistryTime() const override {
    if (timeError) return base::Fail(timeError);
    auto source = std::make_shared<FakeTimeSource>(bounds);
    if (onNewTime) onNewTime(*source);
    sources.push_back(source);
    return std::shared_ptr<RegistryTimeSource>(source);
  }
  base::Bytes ConnectionEnvelope(const ProductConnection&) const override { return envelope; }
  // Current for the first `currentChecks` checks (unlimited when negative)
  // of an envelope with the expected digest.
  base::Error RequireCurrentPublication(const ProductConnection&,
                                        const Digest& envelopeSHA256) const override {
    const int n = checks++;
    if (envelopeSHA256 != base::crypto::Sha256(envelope)) return ErrFakeReplaced;
    if (currentChecks >= 0 && n >= currentChecks) return ErrFakeReplaced;
    return {};
  }
  std::shared_ptr<continuous::Clock> RuntimeClock() const override { return clock; }

  base::Result<cspconnectioninfo::VerifiedArtifactProfile> profile;
  cspcustomeraccess::testing::MovableBounds bounds;
  base::Error timeError;
  std::function<void(FakeTimeSource&)> onNewTime;
  mutable std::vector<std::shared_ptr<FakeTimeSource>> sources;
  base::Bytes envelope = base::Bytes(200, 0xE7);
  int currentChecks = -1;
  mutable std::atomic<int> checks{0};
  std::shared_ptr<continuous::Clock> clock;
};

// The verified embedded profile of a "qs-companion" build carrying
// `authorities`.
inline cspconnectioninfo::VerifiedArtifactProfile EmbeddedProfile(
    testkit::TrustFactory& trust, std::vector<cspidentity::AccountAuthorityEntry> authorities) {
  constexpr std::uint64_t kDayMS = 86400000;
  const std::uint64_t t0MS = cspcustomeraccess::testing::kT0 * 1000;
  auto root = trust.ArtifactRoot("artifact-root", "registry.test", t0MS - kDayMS,
                                 t0MS + 365 * kDayMS);
  auto profile = trust.ArtifactProfile(std::string(kProductRoleCompanion), {root},
                                       std::move(authorities));
  auto encoded = TESTKIT_MUST(cspwire::Marshal(profile));
  return TESTKIT_MUST(cspconnectioninfo::ParseArtifactTrustProfile(encoded));
}

inline constexpr std::uint64_t kDayMS = 86400000;

// A product connection run over fakes whose reservations bind to one Join.
struct JoinWorld {
  cspcustomeraccess::testing::RuntimeWorld rt;
  base::Bytes intent = base::Bytes{'j', 'o', 'i', 'n', ' ', 'i', 'n', 't', 'e', 'n', 't'};
  cspidentity::Binding controller;
  std::shared_ptr<FakePackage> package = std::make_shared<FakePackage>();
  std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
  cspjoinflow::OfferSummary offer;

  JoinWorld() {
    rt.admission.JoinIntent = base::crypto::Sha256(intent);
    controller = rt.trust.Identity("controller", "agent", "test.realm", 987654321, "Helper", 1,
                                   cspcustomeraccess::testing::kT0 * 1000 - kDayMS);
    connection->companion = rt.trust.Identity("target", "companion", "test.realm", 123456789,
                                              "Front desk", 1, cspcustomeraccess::testing::kT0 * 1000 - kDayMS);
    connection->scope = rt.admission.RegistryScope;
    package->profile = EmbeddedProfile(rt.trust, {rt.authority});
    package->bounds = rt.bounds;
    package->clock = rt.clock;
    offer.HasCustomerRuntimePolicy = true;
  }

  CustomerJoinVerifier Verifier() {
    auto policy = customerJoinPolicyVerifier(package, connection);
    EXPECT_TRUE(policy) << policy.error();
    if (!policy) return {};
    EXPECT_TRUE(policy->required);
    return policy->verify;
  }
  std::string Registered() { return rt.Reservation(rt.ReservationClaims()); }
  std::string Installation() { return rt.InstallationReservation(rt.InstallationReservationClaims()); }
  base::Result<std::shared_ptr<customerRuntimeAdmission>> Join(
      std::string_view token, const base::Context& ctx = base::Context::Background()) {
    return Verifier()(ctx, offer, controller, intent, token);
  }
};

}  // namespace cspcompanionruntime::testing
