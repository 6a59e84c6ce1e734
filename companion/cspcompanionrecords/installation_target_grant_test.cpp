// The installation target grant prepared against the native account API fake
// over HTTPS: the real installation signer and target transport, the fake
// checking both envelope signatures, and a grant minted for exactly the
// request the companion makes (its proof, release and operation ID are
// deterministic here, so the test knows them before the post).
#include "companion/cspcompanionrecords/installation_target_grant.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "companion/accountapi/installation_testing.h"
#include "companion/accountnative/installation_testing.h"
#include "companion/accountsignin/accountsignin_testing.h"
#include "companion/cspcompanionrecords/customer_runtime_testing.h"
#include "companion/cspregistryv2/rendezvous.h"
#include "testkit/account_api_peer.h"
#include "testkit/error_assert.h"
#include "testkit/fake_grant_bootstrap.h"
#include "testkit/npm_peer.h"

namespace cspcompanionrecords {
namespace {

using cspcustomeraccess::testing::kT0;
using testing::ChannelWorld;
using testing::FakeInstallationPackage;
using testing::JoinWorld;

constexpr std::string_view kGrantIssuer = "https://grants.example.test";
constexpr std::string_view kGrantPath = "/api/native/v1/anonymous/service-grant";
constexpr std::string_view kOtherOperation = "1f8fad5b-d9cb-469f-a165-70867728950e";
const std::uint64_t kT0MS = kT0 * 1000;

// The same bytes on every run, so the operation ID is known in advance.
class CountingRandom final : public base::Random {
 public:
  void Fill(base::MutableByteView buf) override {
    for (auto& b : buf) b = next++;
  }
  std::uint8_t next = 0x10;
};

// The registry's challenge as the fake registry would give it.
class FakeChallenger final : public RegistryChallenger {
 public:
  base::Result<cspregistryv2::PreparedChallenge> Prepare(
      const cspidentity::Realm&, std::string_view action, cspidentity::PublicID, base::ByteView,
      const cspidentity::Binding& owner) const override {
    EXPECT_EQ(action, "rendezvous_endpoint");
    owner_ = owner;
    return cspregistryv2::PreparedChallenge{};
  }
  base::Result<cspregistryv2::IdentityChallenge> Execute(
      const base::Context&, const cspregistryv2::PreparedChallenge&) const override {
    executions++;
    if (fail) return base::Fail(base::Error::New("registry unreachable"));
    return trust->RegistryChallenge("registry.test", owner_, "rendezvous_endpoint", kT0MS + 120000);
  }
  testkit::TrustFactory* trust = nullptr;
  bool fail = false;
  mutable std::atomic<int> executions{0};

 private:
  mutable cspidentity::Binding owner_;
};

class FakeGrantServices final : public InstallationGrantServices {
 public:
  base::Result<ProducerUse> BeginProducerUse(const base::Context& ctx) const override {
    if (useError) return base::Fail(useError);
    return ProducerUse{ctx, [this] { ended++; }};
  }
  base::Result<CompanionIdentityMaterial> CompanionIdentity() const override {
    return CompanionIdentityMaterial{base::SecretBytes(privateKey), companion};
  }
  std::optional<EndpointProofContext> PostJoinContext(const ProductConnection&) const override {
    if (!postJoin) return std::nullopt;
    return EndpointProofContext{companion,
                                base::Bytes(32, 0x41),
                                base::Bytes(32, 0x42),
                                base::Bytes(32, 0x44),
                                connectionManifest,
                                connectionExpiresAtMS,
                                challenger};
  }
  base::WallTime RegistryTime() const override { return registryTime; }
  cspconnectioninfo::GrantBootstrapRef RegistryBootstrap(const ProductConnection&) const override {
    return bootstrap;
  }
  base::Result<base::Bytes> ServiceManifestEncoding(const ProductConnection&) const override {
    return manifest;
  }
  base::Result<base::Bytes> PackagedRelease(base::WallTime) const override { return release; }
  base::Bytes ConnectionRelease(const ProductConnection&) const override {
    return connectionRelease;
  }
  base::Result<std::uint64_t> ReleaseAuthorityExpiryMS() const override {
    return releaseExpiresAtMS;
  }
  base::Result<accountapi::InstallationTargetTransport> NewTargetTransport() const override {
    accountapi::installationTargetSettings s;
    s.origin = origin;
    s.https.systemRoots = false;
    const std::string der = accountsignin::testing::ReadTestFile("ca.der");
    s.https.rootsDER.push_back(base::Bytes(der.begin(), der.end()));
    return accountapi::newInstallationTargetTransport(time, s);
  }
  std::shared_ptr<accountnative::InstallationProvider> InstallationProvider() const override {
    return provider;
  }

  base::Error useError;
  mutable std::atomic<int> ended{0};
  cspidentity::Binding companion;
  base::Bytes privateKey;
  base::Bytes proof;  // what the session's proof will be
  bool postJoin = true;
  std::shared_ptr<FakeChallenger> challenger = std::make_shared<FakeChallenger>();
  base::WallTime registryTime = base::WallTime::FromUnixMillis(std::int64_t(kT0MS));
  std::uint64_t connectionExpiresAtMS = kT0MS + 86400000;
  std::shared_ptr<testkit::FakeGrantBootstrap> bootstrap =
      std::make_shared<testkit::FakeGrantBootstrap>();
  base::Bytes manifest = base::Bytes(48, 0x43);  // the bootstrap trust's
  base::Bytes connectionManifest = base::Bytes(48, 0x43);
  base::Bytes release = base::Bytes(64, 0x4E);
  base::Bytes connectionRelease = base::Bytes(64, 0x4E);
  std::uint64_t releaseExpiresAtMS = kT0MS + 3600000;
  std::string origin;
  std::shared_ptr<accountapi::testing::LosableTimeSource> time =
      std::make_shared<accountapi::testing::LosableTimeSource>();
  std::shared_ptr<accountnative::testing_util::FakeProvider> provider =
      std::make_shared<accountnative::testing_util::FakeProvider>();
};

// One committed installation channel, its package services and a grant
// authority in the embedded profile.
struct GrantSession {
  ChannelWorld w{JoinWorld().Installation()};
  FakeInstallationPackage package;
  FakeGrantServices services;
  InstallationAuthorityCell cell;
  CountingRandom random;
  cspidentity::AccountAuthorityEntry grantEntry = w.join.rt.trust.GrantAuthority(kGrantIssuer, kT0);

  explicit GrantSession(const std::string& origin) {
    auto& trust = w.join.rt.trust;
    w.join.package->profile = testing::EmbeddedProfile(trust, {w.join.rt.authority, grantEntry});
    services.origin = origin;
    services.companion = w.join.connection->companion;
    services.privateKey = w.PrivateKeyOf("target");
    // Account-service time inside the registry's: L = T + 5 s, U = T + 6 s.
    services.time->Fix(base::WallTime::FromUnixMillis(std::int64_t(kT0MS) + 5000),
                       base::WallTime::FromUnixMillis(std::int64_t(kT0MS) + 6000));
    services.challenger->trust = &trust;
    // The proof is deterministic: the same challenge, time and key each time.
    services.proof = TESTKIT_MUST(
        prepareInstallationEndpointProof(base::Context::Background(), services, App()));
  }

  InstallationApplication App() {
    return {w.join.package.get(), &package, w.ports.get(), w.admission, &w.committed, w.reader};
  }

  InstallationGrantPreparation Prep() {
    return {w.join.package.get(), &package, w.ports.get(), &services, &cell, &random};
  }
  std::string OperationID() {
    CountingRandom fresh = random;
    return installationOperationID(fresh);
  }
  // The grant the account service would sign for this session's request.
  std::string Grant(std::string_view requestID, std::uint64_t lifetimeS = 60) {
    auto authority = TESTKIT_MUST(cell.Get(base::Context::Background(), services));
    auto values = TESTKIT_MUST(installationAdmissionValues(
        authority->signer->PublicKey(), services.companion.IdentityKey, services.proof,
        services.release, kT0MS + 300000, services.releaseExpiresAtMS));
    auto claims = testkit::TrustFactory::InstallationGrantClaims(*services.bootstrap, values,
                                                                 kGrantIssuer, kT0, lifetimeS);
    claims.SetString("request_id", requestID);
    return w.join.rt.trust.SignAccountDocument(
        grantEntry, cspconnectioninfo::kInstallationServiceGrantType, claims);
  }
  base::Result<std::shared_ptr<const installationTargetGrant>> Prepare(
      const base::Context& ctx = base::Context::Background()) {
    return prepareInstallationTargetGrant(ctx, Prep(), w.admission, w.committed, w.reader);
  }
};

// The text of member `name` of a flat JSON object (a string's contents, or a number).
std::string Member(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  auto at = json.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  if (json[at] == '"') return json.substr(at + 1, json.find('"', at + 1) - at - 1);
  return json.substr(at, json.find_first_of(",}", at) - at);
}

std::string GrantFault(const std::string& grant) {
  return R"([{"path":")" + std::string(kGrantPath) + R"(","set":{"grant":")" + grant + R"("}}])";
}

class TargetGrantAgainstTheFake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    using accountsignin::testing::TestDataPath;
    api_.Start(TestDataPath("issuer.pem"), TestDataPath("issuer.key"), TestDataPath("ca.pem"),
               "https://127.0.0.1:9/realms/none");
  }
  static void TearDownTestSuite() { api_.Stop(); }
  void SetUp() override {
    TESTKIT_REQUIRE_NPM_PEER("account-api", "jose");
    ASSERT_FALSE(api_.port().empty()) << api_.output();
    ASSERT_TRUE(api_.Reset());
  }
  static inline testkit::AccountAPIPeer api_;
};

TEST_F(TargetGrantAgainstTheFake, TheGrantOfThisRequestIsVerifiedAndKeptCurrent) {
  GrantSession s(api_.Origin());
  const std::string operationID = s.OperationID();
  EXPECT_EQ(operationID, "10111213-1415-4617-9819-1a1b1c1d1e1f");
  const std::string minted = s.Grant(operationID);
  ASSERT_TRUE(api_.Faults(GrantFault(minted)));
  auto grant = ASSERT_VALUE(s.Prepare());
  EXPECT_EQ(grant->Compact(), minted);
  EXPECT_EQ(grant->Grant().RequestID(), operationID);
  EXPECT_FALSE(grant->RequireCurrent(base::Context::Background()));
  EXPECT_EQ(s.services.ended.load(), 1);
  // The fake checked both signatures of the one request.
  EXPECT_EQ(api_.Log(),
            std::vector<std::string>{"POST /api/native/v1/anonymous/service-grant ok -"});

  // A channel replaced afterwards makes the re-check refuse.
  s.w.ports->resolver->snapshot.ChannelGeneration = 2;
  EXPECT_ERROR(grant->RequireCurrent(base::Context::Background()), ErrRuntimeAuthorityUnavailable);
}

TEST_F(TargetGrantAgainstTheFake, TheRequestLivesTheShortestOfThree) {
  // Account-service lower bound L = T + 5 s; the proof lives to T + 300 s.
  struct Row {
    std::uint64_t releaseExpiresAtMS;
    std::uint64_t wantExp;
  } rows[] = {
      {(kT0 + 5 + 30) * 1000, kT0 + 5 + 30},  // the release authority ends first
      {(kT0 + 3600) * 1000, kT0 + 5 + 60},    // both later than L + 60 s
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.wantExp - kT0);
    ASSERT_TRUE(api_.Reset());
    GrantSession s(api_.Origin());
    s.services.releaseExpiresAtMS = row.releaseExpiresAtMS;
    ASSERT_TRUE(api_.Faults(GrantFault(s.Grant(s.OperationID(), 30))));
    auto grant = ASSERT_VALUE(s.Prepare());
    const std::string payload = api_.LastBody().value_or("");
    EXPECT_EQ(Member(payload, "exp"), std::to_string(row.wantExp));
    EXPECT_EQ(Member(payload, "iat"), std::to_string(kT0 + 5));
    const std::string id = Member(payload, "operation_id");
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);
    EXPECT_EQ(id, grant->Grant().RequestID());
  }
}

TEST_F(TargetGrantAgainstTheFake, TransportFaultsRefuseWithoutTheTransportsError) {
  struct Row {
    const char* name;
    std::function<std::string(GrantSession&)> faults;
  };
  const Row rows[] = {
      {"non-200", [](GrantSession&) { return std::string(R"([{"status":503,"error":"busy"}])"); }},
      {"403 of the installation's own words",
       [](GrantSession&) {
         return std::string(R"([{"status":403,"error":"no_consented_capability"}])");
       }},
      {"wrong operation_id",
       [](GrantSession& s) {
         return R"([{"set":{"operation_id":")" + std::string(kOtherOperation) + R"(","grant":")" +
                s.Grant(s.OperationID()) + R"("}}])";
       }},
      {"grant of another request id",
       [](GrantSession& s) { return GrantFault(s.Grant(kOtherOperation)); }},
      {"placeholder grant", [](GrantSession&) { return std::string("[]"); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(api_.Reset());
    GrantSession s(api_.Origin());
    ASSERT_TRUE(api_.Faults(row.faults(s)));
    EXPECT_RESULT_ERROR(s.Prepare(), ErrRuntimeAuthorityUnavailable);
    EXPECT_EQ(api_.Log().size(), 1u);
    EXPECT_EQ(s.services.ended.load(), 1);
  }
}

TEST_F(TargetGrantAgainstTheFake, RefusedBeforeAnyRequest) {
  struct Row {
    const char* name;
    std::function<void(GrantSession&)> bend;
  };
  const Row rows[] = {
      {"release one byte off", [](GrantSession& s) { s.services.connectionRelease.back() ^= 1; }},
      {"account-delegated bootstrap",
       [](GrantSession& s) {
         auto delegated = testkit::FakeGrantBootstrap::Delegated("company", "registration",
                                                                 std::string(kGrantIssuer));
         s.services.bootstrap = delegated;
       }},
      {"unsealed bootstrap: release authority expiry 0",
       [](GrantSession& s) { s.services.releaseExpiresAtMS = 0; }},
      {"bootstrap manifest other than the proof's",
       [](GrantSession& s) { s.services.manifest.back() ^= 1; }},
      {"challenge for another audience",
       [](GrantSession& s) { s.services.bootstrap->Audience = "other.registry.test"; }},
      {"registry challenge not executed",
       [](GrantSession& s) { s.services.challenger->fail = true; }},
      {"no post-join owner", [](GrantSession& s) { s.services.postJoin = false; }},
      {"registry time unset", [](GrantSession& s) { s.services.registryTime = base::WallTime(); }},
      {"channel replaced",
       [](GrantSession& s) { s.w.ports->resolver->snapshot.ChannelGeneration = 2; }},
      {"account time lost", [](GrantSession& s) { s.services.time->Lose(); }},
      {"connection marked ready", [](GrantSession& s) { s.package.state->ready = true; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(api_.Reset());
    GrantSession s(api_.Origin());
    row.bend(s);
    EXPECT_RESULT_ERROR(s.Prepare(), ErrRuntimeAuthorityUnavailable);
    EXPECT_TRUE(api_.Log().empty());
  }
}

TEST_F(TargetGrantAgainstTheFake, ARegistryTimeAtTheConnectionsExpiryEndsTheProofsLifetime) {
  for (std::uint64_t expiry : {kT0MS, kT0MS - 1, std::uint64_t(1) << 63}) {
    SCOPED_TRACE(expiry);
    ASSERT_TRUE(api_.Reset());
    GrantSession s(api_.Origin());
    s.services.connectionExpiresAtMS = expiry;
    EXPECT_RESULT_ERROR(s.Prepare(), ErrRelayRegistrationLifetime);
    EXPECT_TRUE(api_.Log().empty());
  }
}

TEST_F(TargetGrantAgainstTheFake, TheRuntimesInstallationSessionsPrepareTheRealGrant) {
  GrantSession s(api_.Origin());
  ASSERT_TRUE(api_.Faults(GrantFault(s.Grant(s.OperationID()))));
  CustomerApplicationRuntime runtime(s.w.ports,
                                     std::make_shared<InstallationGrantPreparation>(s.Prep()));
  // No channel to run the exchange on: the preparation and the commit ran,
  // the exchange refused.
  EXPECT_RESULT_ERROR(runtime.initializeInstallationApplication(
                          base::Context::Background(), nullptr, nullptr, s.w.reader, s.w.committed,
                          s.services.companion, s.w.privateKey, s.w.admission, true),
                      ErrRuntimeAuthorityUnavailable);
  EXPECT_EQ(api_.Log(),
            std::vector<std::string>{"POST /api/native/v1/anonymous/service-grant ok -"});
  EXPECT_EQ(s.services.ended.load(), 1);

  // Without a preparation an installation session is refused before anything is sent.
  ASSERT_TRUE(api_.Reset());
  GrantSession bare(api_.Origin());
  CustomerApplicationRuntime none(bare.w.ports);
  EXPECT_RESULT_ERROR(
      none.initializeInstallationApplication(
          base::Context::Background(), nullptr, nullptr, bare.w.reader, bare.w.committed,
          bare.services.companion, bare.w.privateKey, bare.w.admission, true),
      ErrRuntimeAuthorityUnavailable);
  EXPECT_TRUE(api_.Log().empty());
}

TEST(InstallationEndpointProof, BoundToTheConnectionAndSignedUnderTheEffectLease) {
  GrantSession s("https://127.0.0.1:9");
  const int released = s.w.ports->resolver->released.load();
  s.services.connectionExpiresAtMS = kT0MS + 1000;
  auto proof = ASSERT_VALUE(
      prepareInstallationEndpointProof(base::Context::Background(), s.services, s.App()));
  EXPECT_EQ(s.w.ports->resolver->released.load(), released + 1);
  auto verified = ASSERT_VALUE(cspregistryv2::VerifyRendezvousProof(proof, "registry.test"));
  const auto& body = verified.Body;
  EXPECT_EQ(body.Role, "endpoint");
  EXPECT_EQ(body.IssuedAtMS, kT0MS);
  EXPECT_EQ(body.ExpiresAtMS, kT0MS + 1000);  // the connection ends before five minutes
  EXPECT_EQ(base::Bytes(body.ConnectionInfoID.view().begin(), body.ConnectionInfoID.view().end()),
            base::Bytes(32, 0x41));
  EXPECT_TRUE(verified.Companion.Equal(s.services.companion));
  EXPECT_TRUE(verified.Requester.Equal(s.services.companion));
}

TEST(InstallationAuthority, ConcurrentFirstUsesMakeOne) {
  GrantSession s("https://127.0.0.1:9");
  std::latch start(2);
  auto get = [&] {
    start.arrive_and_wait();
    return TESTKIT_MUST(s.cell.Get(base::Context::Background(), s.services));
  };
  auto a = std::async(std::launch::async, get);
  auto b = std::async(std::launch::async, get);
  auto first = a.get();
  EXPECT_EQ(first, b.get());
  EXPECT_EQ(s.services.provider->creates, 1);
}

TEST(InstallationAuthority, AContextEndingWhileTheIdentityLoadsKeepsNothing) {
  GrantSession s("https://127.0.0.1:9");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  s.services.provider->beforeLoad = [cancel = cancel](int) { cancel(); };
  EXPECT_FALSE(s.cell.Get(ctx, s.services));
  s.services.provider->beforeLoad = nullptr;
  const int loads = s.services.provider->loads;
  // Nothing was kept: the next use loads the identity again.
  auto again = ASSERT_VALUE(s.cell.Get(base::Context::Background(), s.services));
  EXPECT_EQ(again->String(), "Companion installation authority [redacted]");
  EXPECT_GT(s.services.provider->loads, loads);
  EXPECT_RESULT_ERROR(s.cell.Get(ctx, s.services), ErrRuntimeAuthorityUnavailable);
}

TEST(InstallationAuthority, CloseClosesTheSignerAndMakesNoOther) {
  GrantSession s("https://127.0.0.1:9");
  auto authority = ASSERT_VALUE(s.cell.Get(base::Context::Background(), s.services));
  ASSERT_EQ(authority->signer->PublicKey().size(), 32u);
  s.cell.close();
  EXPECT_TRUE(authority->signer->PublicKey().empty());
  const int loads = s.services.provider->loads;
  EXPECT_RESULT_ERROR(s.cell.Get(base::Context::Background(), s.services),
                      ErrRuntimeAuthorityUnavailable);
  EXPECT_EQ(s.services.provider->loads, loads);
  s.cell.close();  // again: nothing
}

}  // namespace
}  // namespace cspcompanionrecords
