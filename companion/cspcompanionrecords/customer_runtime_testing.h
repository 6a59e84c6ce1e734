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

#include <gtest/gtest.h>
#include "companion/cspcompanionrecords/customer_runtime_application.h"
#include "companion/cspcompanionrecords/customer_runtime_join.h"
#include "companion/cspcompanionrecords/product_installation_admission.h"
#include "companion/cspconnectioninfo/artifact_profile.h"
#include "companion/cspcustomeraccess/cspcustomeraccess_testing.h"

#include "base/hash.h"
#include "companion/cspjoinflow/manager.h"
#include "companion/cspwire/cbor.h"
#include "testkit/must.h"
#include "testkit/trust_factory.h"

namespace cspcompanionrecords::testing {

using cspcustomeraccess::testing::Fill;

inline const base::FixedError ErrFakeRefresh{"fake registry time refresh failed"};
inline const base::FixedError ErrFakeNoBounds{"fake registry time has no bounds"};
inline const base::FixedError ErrFakeReplaced{"fake connection replaced"};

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

class FakePackage final : public LocalPackagePorts {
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
  auto root =
      trust.ArtifactRoot("artifact-root", "registry.test", t0MS - kDayMS, t0MS + 365 * kDayMS);
  auto profile =
      trust.ArtifactProfile(std::string(kProductRoleCompanion), {root}, std::move(authorities));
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
    connection->companion =
        rt.trust.Identity("target", "companion", "test.realm", 123456789, "Front desk", 1,
                          cspcustomeraccess::testing::kT0 * 1000 - kDayMS);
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
  std::string Installation() {
    return rt.InstallationReservation(rt.InstallationReservationClaims());
  }
  base::Result<std::shared_ptr<customerRuntimeAdmission>> Join(
      std::string_view token, const base::Context& ctx = base::Context::Background()) {
    return Verifier()(ctx, offer, controller, intent, token);
  }
};

template <typename ID>
ID Filled(std::uint8_t b) {
  typename ID::Array a;
  a.fill(b);
  return ID(a);
}

inline attachsupervisor::BindingSnapshot VectorSnapshot(std::uint64_t grantVersion = 7,
                                                        std::int64_t expiryMS = 1767225900000) {
  attachsupervisor::BindingSnapshot s;
  s.AttachmentID = Filled<attachsupervisor::AttachmentID>(1);
  s.ConsentRecordHash = Fill(2);
  s.EffectiveGrantHash = Fill(3);
  s.BootGeneration = Filled<attachsupervisor::BootGeneration>(4);
  s.ChannelSlotID = Filled<attachsupervisor::ChannelSlotID>(5);
  s.GrantVersion = grantVersion;
  s.ChannelGeneration = 1;
  s.AuthorizationExpiry = base::WallTime::FromUnixMillis(expiryMS);
  return s;
}

// ---- the runtime's ports -----------------------------------------------------------

class FakeEffectLease final : public attachsupervisor::BindingEffectLease {
 public:
  FakeEffectLease(attachsupervisor::BindingSnapshot s, std::atomic<int>& released)
      : s_(s), released_(released) {}
  void Release() override {
    if (!done_.exchange(true)) released_++;
  }
  attachsupervisor::BindingSnapshot Snapshot() const override { return s_; }

 private:
  attachsupervisor::BindingSnapshot s_;
  std::atomic<int>& released_;
  std::atomic<bool> done_{false};
};

class FakeResolver final : public attachsupervisor::BindingResolver {
 public:
  base::Result<std::shared_ptr<attachsupervisor::BindingEffectLease>> AcquireApplicationEffect(
      const base::Context&, const attachsupervisor::ChannelKey& key, base::WallTime) override {
    acquired++;
    if (!(key == handle)) return base::Fail(base::Error::New("unknown handle"));
    return std::shared_ptr<attachsupervisor::BindingEffectLease>(
        std::make_shared<FakeEffectLease>(snapshot, released));
  }
  void CloseApplicationBinding(const attachsupervisor::ChannelKey&) override {}
  base::Result<attachsupervisor::BindingSnapshot> ResolveApplicationBinding(
      const base::Context&, const attachsupervisor::ChannelKey&, base::WallTime) override {
    return snapshot;
  }
  attachsupervisor::ChannelKey handle;
  attachsupervisor::BindingSnapshot snapshot;
  std::atomic<int> acquired{0}, released{0};
};

class FakePorts final : public CustomerApplicationPorts {
 public:
  std::optional<LocalAccessRecord> LookupLocalAccess(const LocalAccessKey& key) const override {
    if (!(key == this->key)) return std::nullopt;
    return record;
  }
  std::optional<attachsupervisor::ConnectedAttachmentSnapshot> ConnectedAttachmentSnapshot(
      const attachsupervisor::AttachmentID& id) const override {
    snapshots++;
    if (!connected || !(connected->ID == id)) return std::nullopt;
    return connected;
  }
  attachsupervisor::BindingResolver* Resolver() const override { return resolver.get(); }
  base::WallTime ApplicationTime(
      const attachsupervisor::CommittedApplicationBinding&) const override {
    return base::WallTime::FromUnixMillis(
        static_cast<std::int64_t>(cspcustomeraccess::testing::kT0) * 1000 + 6000);
  }

  LocalAccessKey key;
  LocalAccessRecord record;
  std::optional<attachsupervisor::ConnectedAttachmentSnapshot> connected;
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  mutable std::atomic<int> snapshots{0};
};

inline cspcustomeraccess::LocalAccessReader Reader(bool agent, std::string media) {
  cspcustomeraccess::LocalSession session{{agent, std::move(media)}, "ABCDE-23456", false};
  return cspcustomeraccess::BoundReader(session, nullptr);
}

// Replaces a runtime's installation grant preparation.
class CustomerApplicationRuntimeTestPeer {
 public:
  static void SetPreparer(CustomerApplicationRuntime& runtime, InstallationGrantPreparer prepare) {
    runtime.prepareGrant_ = std::move(prepare);
  }
};

// One committed channel of a registered admission, with everything agreeing.
class FakeGrant final : public InstallationTargetGrant {
 public:
  const std::string& Compact() const override { return compact; }
  base::Error RequireCurrent(const base::Context&) const override {
    checks++;
    return current;
  }
  std::string compact = "installation.service.grant";
  base::Error current;
  mutable std::atomic<int> checks{0};
};

struct ChannelWorld {
  JoinWorld join;
  std::shared_ptr<customerRuntimeAdmission> admission;
  attachsupervisor::CommittedApplicationBinding committed;
  std::shared_ptr<FakePorts> ports = std::make_shared<FakePorts>();
  std::shared_ptr<FakeGrant> grant = std::make_shared<FakeGrant>();
  std::atomic<int> prepared{0};
  base::Error prepareError;
  CustomerApplicationRuntime runtime{ports};
  base::Bytes privateKey;
  cspcustomeraccess::LocalAccessReader reader = Reader(true, "interactive");

  explicit ChannelWorld(std::optional<std::string> token = std::nullopt) {
    CustomerApplicationRuntimeTestPeer::SetPreparer(
        runtime,
        [this](const base::Context&, const std::shared_ptr<customerRuntimeAdmission>& a,
               const attachsupervisor::CommittedApplicationBinding&,
               const cspcustomeraccess::LocalAccessReader&)
            -> base::Result<std::shared_ptr<const InstallationTargetGrant>> {
          prepared++;
          if (prepareError || a != admission) return base::Fail(prepareError);
          return std::shared_ptr<const InstallationTargetGrant>(grant);
        });
    admission = TESTKIT_MUST(join.Join(token ? *token : join.Registered()));
    admission->transcript = Fill(0x77);
    committed.AttachmentID = Filled<attachsupervisor::AttachmentID>(1);
    committed.Handle = Filled<attachsupervisor::ChannelKey>(0x0C);
    committed.Snapshot = VectorSnapshot();
    committed.Snapshot.AuthorizationExpiry = base::WallTime::FromUnixMillis(
        static_cast<std::int64_t>(cspcustomeraccess::testing::kT0) * 1000 + 3600000);
    ports->key = localAccessKeyOf(committed.Snapshot);
    ports->record = {admission, true};
    ports->resolver->handle = committed.Handle;
    ports->resolver->snapshot = committed.Snapshot;

    attachsupervisor::ConnectedAttachmentSnapshot c;
    c.ID = committed.Snapshot.AttachmentID;
    c.BootGeneration = committed.Snapshot.BootGeneration;
    const auto& controller = join.controller;
    std::copy(controller.Fingerprint.begin(), controller.Fingerprint.end(),
              c.Proposal.ControllerIdentity.begin());
    c.Proposal.ControllerPublicID = controller.PublicID;
    c.Proposal.Realm = controller.Realm;
    c.Consent.TranscriptHash = admission->transcript;
    const auto& companion = join.connection->companion;
    std::copy(companion.Fingerprint.begin(), companion.Fingerprint.end(),
              c.Consent.CompanionIdentity.begin());
    c.Consent.CompanionPublicID = companion.PublicID;
    c.Consent.ConsentRecordHash = committed.Snapshot.ConsentRecordHash;
    c.Consent.GrantHash = committed.Snapshot.EffectiveGrantHash;
    c.Consent.GrantVersion = committed.Snapshot.GrantVersion;
    ports->connected = c;

    privateKey = PrivateKeyOf("target");
  }
  base::Bytes PrivateKeyOf(std::string_view name) {
    auto seed = testkit::TrustFactory::SeedFor(name);
    auto pub = join.rt.trust.PublicKey32(name);
    seed.insert(seed.end(), pub.begin(), pub.end());
    return seed;
  }
  TargetCommitBinding Binding() {
    return {&committed, join.controller, join.connection->companion, join.rt.Bounds(), reader};
  }
  base::Result<std::string> Commit() {
    return runtime.boundTargetCommit(base::Context::Background(),
                                     TESTKIT_MUST(admission->pendingPolicy()), privateKey,
                                     Binding());
  }
};

// The package's view of its product connection, every check passing.
class FakeInstallationPackage final : public InstallationPackagePorts {
 public:
  std::optional<ProductConnectionState> ConnectionState(const ProductConnection&) const override {
    return state;
  }
  base::Error RequireCurrentRegistryAuthority(const ProductConnection&) const override {
    return authority;
  }
  base::Error RequireFreshConnection(const ProductConnection&) const override { return fresh; }

  std::optional<ProductConnectionState> state =
      ProductConnectionState{true, true, true, true, true, true, false};
  base::Error authority, fresh;
};

}  // namespace cspcompanionrecords::testing
