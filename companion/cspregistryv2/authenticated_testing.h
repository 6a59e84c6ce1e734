// Shared by the tests and benchmarks of authenticated clients (not part of
// the library): the
// fake registry, a producer trust whose bundle is the fake's and whose
// registry endpoint is its loopback endpoint (test channel), a real registry
// trust store in a temporary vault holding that authority, and connections
// produced from the trust at the store's (manual) wall time and the system
// continuous clock, which the clients read.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/hash.h"
#include "base/wall_time.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspconnectioninfo/produced_connection.h"
#include "companion/cspconnectioninfo/verified_trust_testing.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspregistrytrust/store.h"
#include "companion/cspregistryv2/client_operations.h"
#include "companion/cspregistryv2/rendezvous.h"
#include "companion/cspvault/store.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/fake_registry.h"
#include "testkit/must.h"
#include "testkit/trust_factory.h"

namespace cspregistryv2 {

namespace cci = cspconnectioninfo;

// The stream a fake relay attempt hands back; it only counts its closes.
class stubStream final : public cspcarrier::Conn {
 public:
  explicit stubStream(std::atomic<int>* closes = nullptr) : closes_(closes) {}
  base::IOResult Read(base::MutableByteView) override { return {}; }
  base::IOResult Write(base::ByteView) override { return {}; }
  base::Error Close() override {
    if (closes_ != nullptr) closes_->fetch_add(1);
    return {};
  }
  base::Error CloseWrite() override { return {}; }
  cspcarrier::NetAddress LocalAddr() const override { return {}; }
  cspcarrier::NetAddress RemoteAddr() const override { return {}; }
  base::Error SetDeadline(cspcarrier::Deadline) override { return {}; }
  base::Error SetReadDeadline(cspcarrier::Deadline) override { return {}; }
  base::Error SetWriteDeadline(cspcarrier::Deadline) override { return {}; }

 private:
  std::atomic<int>* closes_;
};

class authenticatedWorld {
 public:
  static constexpr std::uint64_t kAuthT0 = 1767225600000;  // 2026-01-01
  static constexpr std::uint64_t kAuthDay = 86400000;
  static constexpr std::uint64_t kAuthNow = kAuthT0 + 1000;

  static base::WallTime AtMS(std::uint64_t ms) {
    return base::WallTime::FromUnixMillis(static_cast<std::int64_t>(ms));
  }
  static std::int64_t BootNow() { return base::SystemContinuousClock().Now().Nanos(); }

  // Starts the fake and opens the store with the producer's authority.
  base::Error Start() {
    if (base::Error err = registry.Start()) return err;
    // The fake's clock starts at the store's manual wall time.
    auto system = TESTKIT_MUST(base::SystemWallClock().Now().UnixMillis());
    registry.SetClockSkew(std::chrono::milliseconds(static_cast<std::int64_t>(kAuthNow) - system));
    producer = Producer(1);
    auto vault = cspvault::Store::Create(scratch.path() + "/vault", "correct horse battery staple",
                                         AtMS(kAuthNow), {});
    if (!vault) return vault.error();
    vault_ = *vault;
    // wallMS 0 stands for a store clock without an answer.
    auto store = cspregistrytrust::Store::NewWithClocks(
        vault_,
        [this] {
          const std::uint64_t ms = wallMS.load();
          return ms == 0 ? base::WallTime() : AtMS(ms);
        },
        &base::SystemContinuousClock());
    if (!store) return store.error();
    trustStore = std::make_shared<const cspregistrytrust::Store>(*store);
    auto installed = trustStore->InstallProducerVerified(producer.Trust);
    return installed ? base::Error() : installed.error();
  }
  ~authenticatedWorld() { (void)vault_.Close(); }

  // The producer trust of the fake's bundle at `revision`, preferring the
  // fake's preferred key, or its other key when `otherPreferred`.
  testkit::TrustFactory::Producer Producer(std::uint64_t revision, bool otherPreferred = false) {
    auto parts = trust.ManufacturerBootstrap("qs-companion", kAuthT0);
    parts.Profile.Channel = "test";
    parts.Bundle = registry.Bundle();
    parts.Bundle.Revision = revision;
    if (otherPreferred) parts.Bundle.PreferredKeyID = registry.OtherKeyID();
    parts.Manifest.RegistryEndpoints = {registry.Endpoint()};
    auto root =
        trust.ArtifactRoot("root-a", "registry.test", kAuthT0 - kAuthDay, kAuthT0 + 40 * kAuthDay);
    parts.Update = trust.BundleUpdate(root, parts.Bundle, kAuthT0);
    return trust.ManufacturerProducer(parts, kAuthNow, 0,
                                      otherPreferred ? testkit::FakeRegistry::kOtherKeyName
                                                     : testkit::FakeRegistry::kPreferredKeyName,
                                      relayEndpoint ? &*relayEndpoint : nullptr);
  }

  // A connection produced from `from` now (store wall time, system clock).
  cci::ProducedConnection Issue(const testkit::TrustFactory::Producer& from) {
    auto body = cci::BuildProducerBodyAt(from.Trust, base::Bytes(32, 0x11), base::Bytes(32, 0x22),
                                         base::Bytes(200, 0x52), AtMS(wallMS.load()));
    if (!body) return {};
    auto produced =
        cci::VerifyProducedEnvelopeAt(trust.SignConnection(from.CompanionKey, *body),
                                      AtMS(wallMS.load()), from.Trust, base::Duration(BootNow()));
    return produced ? std::move(*produced) : cci::ProducedConnection{};
  }
  cci::ProducedConnection Issue() { return Issue(producer); }

  // A proof body for `role` made for exactly `connection`'s context.
  RendezvousRegistrationBody ProofBody(std::string_view role, const cci::VerifiedTrust& t,
                                       const cspidentity::Binding& requester,
                                       const IdentityChallenge& challenge,
                                       std::uint64_t issuedAtMS) {
    auto body = trust.RendezvousBody(role, requester, producer.Companion, challenge, issuedAtMS);
    body.ConnectionInfoID = base::NullableBytes(t.ConnectionInfoID());
    body.RouteHandle = base::NullableBytes(t.RouteHandle());
    auto manifest = TESTKIT_MUST(cspwire::Marshal(t.Manifest()));
    auto digest = base::crypto::Sha256(manifest);
    body.ServiceManifestSHA256 = base::NullableBytes(base::ByteView(digest));
    body.RelayEndpointID = t.RelayEndpoint().EndpointID;
    body.ExpiresAtMS = std::min(issuedAtMS + 300000, t.ConnectionExpiresAtMS());
    return body;
  }

  // An agent identity of `realm`.
  cspidentity::Binding Agent(std::string_view realm = "test.realm") {
    return trust.Identity("agent-a", "agent", realm, 223456789, "Workstation", 1, kAuthT0);
  }
  base::ByteView CompanionKey() { return trust.Key(producer.CompanionKey).privateKey.view(); }

  // The companion's proof for `t`'s connection over an owned
  // "rendezvous_endpoint" challenge that `client` obtained from the fake.
  base::Result<base::Bytes> CompanionProof(const Client& client, const cci::VerifiedTrust& t) {
    const cspidentity::Binding& companion = producer.Companion;
    auto prepared = PrepareOwnedChallenge(client, companion.Realm, kActionRendezvousEndpoint,
                                          companion.PublicID, CompanionKey(), companion);
    if (!prepared) return base::Fail(prepared.error());
    auto challenge = ExecuteChallenge(client, base::Context::Background(), *prepared);
    if (!challenge) return base::Fail(challenge.error());
    return SignRendezvousProof(CompanionKey(),
                               ProofBody(kRoleEndpoint, t, companion, *challenge, wallMS.load()));
  }

  // The security node's relay (TrustFactory::SecurityNodeRelay) when set
  // before Start; else the factory's default node.
  std::optional<cci::FixedServiceEndpoint> relayEndpoint;
  platform::ScratchDir scratch;
  testkit::FakeRegistry registry;
  testkit::TrustFactory trust;
  testkit::TrustFactory::Producer producer;
  std::atomic<std::uint64_t> wallMS{kAuthNow};
  cspvault::Store vault_;
  std::shared_ptr<const cspregistrytrust::Store> trustStore;
};

}  // namespace cspregistryv2
