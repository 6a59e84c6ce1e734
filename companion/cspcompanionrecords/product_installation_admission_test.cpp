#include "companion/cspcompanionrecords/product_installation_admission.h"

#include <gtest/gtest.h>

#include <fstream>

#include "companion/cspcompanionrecords/customer_runtime_testing.h"
#include "testkit/error_assert.h"
#include "testkit/fake_grant_bootstrap.h"

namespace cspcompanionrecords {
namespace {

using cspcustomeraccess::testing::Fill;
using cspcustomeraccess::testing::kT0;
using testing::ChannelWorld;
using testing::JoinWorld;
using testing::Reader;

using testing::FakeInstallationPackage;

struct GateWorld {
  explicit GateWorld(std::optional<std::string> token = std::nullopt)
      : w(token ? *token : JoinWorld().Installation()) {}
  ChannelWorld w;
  FakeInstallationPackage package;
  InstallationApplication App() {
    return {w.join.package.get(), &package, w.ports.get(), w.admission, &w.committed, w.reader};
  }
  base::Error Gate(const base::Context& ctx = base::Context::Background()) {
    return requireInstallationApplication(ctx, App());
  }
};

TEST(RequireInstallationApplication, PassesForTheCommittedSession) {
  GateWorld g;
  ASSERT_TRUE(g.w.admission->installation);
  EXPECT_FALSE(g.Gate()) << g.Gate();
}

TEST(RequireInstallationApplication, Refusals) {
  const base::Error refused = base::Error::New("refused by the package");
  struct Row {
    const char* name;
    std::function<void(GateWorld&)> bend;
  };
  const Row rows[] = {
      {"connection marked ready", [](GateWorld& g) { g.package.state->ready = true; }},
      {"connection replaced", [](GateWorld& g) { g.package.state->current = false; }},
      {"connection no longer running", [](GateWorld& g) { g.package.state->running = false; }},
      {"initial relay not open", [](GateWorld& g) { g.package.state->relayOpened = false; }},
      {"no post-join registry client",
       [](GateWorld& g) { g.package.state->postJoinRegistry = false; }},
      {"connection unknown to the package", [](GateWorld& g) { g.package.state.reset(); }},
      {"zero transcript",
       [](GateWorld& g) {
         g.w.admission->transcript = {};
         g.w.ports->connected->Consent.TranscriptHash = {};
       }},
      {"transcript differs from the join's",
       [](GateWorld& g) { g.w.ports->connected->Consent.TranscriptHash = Fill(0x31); }},
      {"grant changed", [](GateWorld& g) { g.w.ports->connected->Consent.GrantHash = Fill(0x32); }},
      {"consent record changed",
       [](GateWorld& g) { g.w.ports->connected->Consent.ConsentRecordHash = Fill(0x33); }},
      {"grant version changed",
       [](GateWorld& g) { g.w.ports->connected->Consent.GrantVersion += 1; }},
      {"proposal of another controller identity",
       [](GateWorld& g) { g.w.ports->connected->Proposal.ControllerIdentity = Fill(0x34); }},
      {"proposal of another controller public ID",
       [](GateWorld& g) {
         g.w.ports->connected->Proposal.ControllerPublicID = cspidentity::PublicID(111111111);
       }},
      {"proposal of another realm",
       [](GateWorld& g) {
         g.w.ports->connected->Proposal.Realm = cspidentity::Realm("other.realm");
       }},
      {"consent of another companion identity",
       [](GateWorld& g) { g.w.ports->connected->Consent.CompanionIdentity = Fill(0x35); }},
      {"consent of another companion public ID",
       [](GateWorld& g) {
         g.w.ports->connected->Consent.CompanionPublicID = cspidentity::PublicID(222222222);
       }},
      {"no connected attachment", [](GateWorld& g) { g.w.ports->connected.reset(); }},
      // Only the identity keys change: the fingerprints compared later still match.
      {"controller key other than the reservation's",
       [](GateWorld& g) { g.w.admission->controller.IdentityKey = base::Bytes(32, 0x36); }},
      {"companion key other than the reservation's",
       [](GateWorld& g) { g.w.join.connection->companion.IdentityKey = base::Bytes(32, 0x37); }},
      {"connection not claimed for a run",
       [](GateWorld& g) { g.package.state->claimedForRun = false; }},
      {"connection not claimed", [](GateWorld& g) { g.package.state->claimed = false; }},
      {"channel replaced",
       [](GateWorld& g) { g.w.ports->resolver->snapshot.ChannelGeneration = 2; }},
      {"record of another admission",
       [](GateWorld& g) {
         g.w.ports->record.admission = std::make_shared<customerRuntimeAdmission>();
       }},
      {"record not committed", [](GateWorld& g) { g.w.ports->record.committed = false; }},
      {"registry authority moved on", [&](GateWorld& g) { g.package.authority = refused; }},
      {"connection not fresh", [&](GateWorld& g) { g.package.fresh = refused; }},
      {"another package",
       [](GateWorld& g) { g.w.admission->product = std::make_shared<testing::FakePackage>(); }},
      {"a registered admission", [](GateWorld& g) { g.w.admission->installation = nullptr; }},
      {"reservation ran out",
       [](GateWorld& g) {
         g.w.join.rt.clock->Advance(base::Duration(200 * cspcustomeraccess::testing::kSecondNS));
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GateWorld g;
    row.bend(g);
    EXPECT_ERROR(g.Gate(), ErrRuntimeAuthorityUnavailable);
  }
}

TEST(RequireInstallationApplication, LocalPolicyWiderThanTheReservation) {
  JoinWorld probe;
  auto claims = probe.rt.InstallationReservationClaims();
  claims.Set("rights", testkit::TrustFactory::JSONObjectText()
                           .Set("max_streaming_bitrate_kbps", "2500")
                           .Set("file_transfer_allowed", "true")
                           .Set("agent_api_allowed", "false")
                           .Text());
  GateWorld g(probe.rt.InstallationReservation(claims));
  EXPECT_ERROR(g.Gate(), ErrRuntimeAuthorityUnavailable);  // agent use asked, not reserved
  g.w.reader = Reader(false, "view");
  EXPECT_FALSE(g.Gate());
}

TEST(RequireInstallationApplication, ErrorsThatPassThrough) {
  GateWorld g;
  g.w.reader = Reader(false, "none");
  EXPECT_ERROR(g.Gate(), cspcustomeraccess::ErrLocalPolicyUnavailable);
  GateWorld ended;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_ERROR(ended.Gate(ctx), ErrRuntimeAuthorityUnavailable);
}

// ---- request values ------------------------------------------------------------------

class FixedRandom final : public base::Random {
 public:
  explicit FixedRandom(std::uint8_t b) : b_(b) {}
  void Fill(base::MutableByteView buf) override { std::fill(buf.begin(), buf.end(), b_); }

 private:
  std::uint8_t b_;
};

TEST(InstallationOperationID, VersionFourText) {
  FixedRandom zeros(0x00), ones(0xFF), mixed(0x5C);
  EXPECT_EQ(installationOperationID(zeros), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(installationOperationID(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(installationOperationID(mixed), "5c5c5c5c-5c5c-4c5c-9c5c-5c5c5c5c5c5c");
  for (int i = 0; i < 32; ++i) {
    const std::string id = installationOperationID();
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');                                                    // the 15th character
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);  // the 20th
    for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[k], '-');
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  }
}

TEST(ServiceGrantRequestExpiry, SmallestOfThree) {
  const std::int64_t tS = static_cast<std::int64_t>(kT0);
  const auto at = [](std::int64_t s) { return base::WallTime::FromUnixMillis(s * 1000); };
  const std::uint64_t t = kT0;
  struct Row {
    const char* name;
    std::uint64_t releaseMS, proofMS;
    std::int64_t upperS;
    std::optional<std::uint64_t> want;
  };
  const Row rows[] = {
      {"release authority first", (t + 30) * 1000, (t + 300) * 1000, tS + 1, t + 30},
      {"both later than T + 60", (t + 90) * 1000, (t + 300) * 1000, tS + 1, t + 60},
      {"proof first", (t + 90) * 1000, (t + 20) * 1000 + 999, tS + 1, t + 20},
      {"upper bound at the expiry", (t + 30) * 1000, (t + 300) * 1000, tS + 30, std::nullopt},
      {"upper bound past the expiry", (t + 90) * 1000, (t + 300) * 1000, tS + 61, std::nullopt},
      {"release authority expiry 0", 0, (t + 300) * 1000, tS + 1, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto exp = serviceGrantRequestExpiry(row.releaseMS, row.proofMS, at(tS), at(row.upperS));
    if (row.want) {
      EXPECT_EQ(ASSERT_VALUE(exp), *row.want);
    } else {
      EXPECT_RESULT_ERROR(exp, ErrRuntimeAuthorityUnavailable);
    }
  }
  EXPECT_RESULT_ERROR(serviceGrantRequestExpiry(t * 2000, t * 2000, base::WallTime(), at(tS)),
                      ErrRuntimeAuthorityUnavailable);
  EXPECT_RESULT_ERROR(serviceGrantRequestExpiry(t * 2000, t * 2000, at(tS + 5), at(tS)),
                      ErrRuntimeAuthorityUnavailable);
}

TEST(EndpointProofLifetime, BoundedByTheConnection) {
  const std::uint64_t tMS = kT0 * 1000;
  const auto now = base::WallTime::FromUnixMillis(static_cast<std::int64_t>(tMS));
  auto full = ASSERT_VALUE(endpointProofLifetime(now, tMS + 600000));
  EXPECT_EQ(full.issuedAtMS, tMS);
  EXPECT_EQ(full.expiresAtMS, tMS + 300000);
  EXPECT_EQ(ASSERT_VALUE(endpointProofLifetime(now, tMS + 1000)).expiresAtMS, tMS + 1000);
  for (std::uint64_t expiry : {tMS, tMS - 1, std::uint64_t(1) << 63, ~std::uint64_t(0)}) {
    SCOPED_TRACE(expiry);
    EXPECT_RESULT_ERROR(endpointProofLifetime(now, expiry), ErrRelayRegistrationLifetime);
  }
  EXPECT_RESULT_ERROR(endpointProofLifetime(base::WallTime(), tMS), ErrRuntimeAuthorityUnavailable);
  EXPECT_RESULT_ERROR(endpointProofLifetime(base::WallTime::FromUnixMillis(0), tMS),
                      ErrRuntimeAuthorityUnavailable);
}

TEST(ServiceGrantRequest, KnownAnswer) {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/cspcompanionrecords/testdata/native_binding_vector.txt");
  std::string name, value, want;
  while (in >> name >> value)
    if (name == "service_grant_request") want = value;
  ASSERT_FALSE(want.empty());
  ServiceGrantRequest r;
  r.OperationID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  r.IssuedAt = kT0;
  r.Expires = kT0 + 30;
  r.RegistryScope = Fill(0x5A);
  for (int i = 0; i < 40; ++i) r.ProductRelease.push_back(static_cast<std::uint8_t>(i));
  r.AdmissionProof = base::Bytes(90, 0xA7);
  EXPECT_EQ(r.Encode(), want);
}

}  // namespace
}  // namespace cspcompanionrecords

namespace cspcompanionrecords {
namespace {

constexpr std::string_view kGrantIssuer = "https://accounts.example.test";
constexpr std::string_view kOperation = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct GrantWorld {
  testkit::TrustFactory trust;
  cspidentity::AccountAuthorityEntry entry = trust.GrantAuthority(kGrantIssuer, kT0);
  cspidentity::AccountVerificationPolicy policy = testkit::TrustFactory::CompanionPolicy(entry);
  std::shared_ptr<testkit::FakeGrantBootstrap> bootstrap =
      std::make_shared<testkit::FakeGrantBootstrap>();
  base::Bytes proof = base::Bytes(120, 0xA7);
  base::Bytes release = base::Bytes(64, 0x4E);
  cspconnectioninfo::InstallationServiceAdmissionBinding values = TESTKIT_MUST(
      installationAdmissionValues(trust.PublicKey("installation"), trust.PublicKey("target"), proof,
                                  release, (kT0 + 300) * 1000, (kT0 + 3600) * 1000));

  std::string Grant(std::string_view requestID) {
    auto claims =
        testkit::TrustFactory::InstallationGrantClaims(*bootstrap, values, kGrantIssuer, kT0, 60);
    claims.SetString("request_id", requestID);
    return trust.SignAccountDocument(entry, cspconnectioninfo::kInstallationServiceGrantType,
                                     claims);
  }
  base::Result<cspconnectioninfo::VerifiedInstallationServiceGrant> Verify(std::string_view grant) {
    return verifyInstallationTargetGrant(
        policy, grant, bootstrap, values,
        base::WallTime::FromUnixMillis(static_cast<std::int64_t>(kT0 + 10) * 1000), kOperation);
  }
};

TEST(InstallationTargetGrant, OnlyForThisOperation) {
  GrantWorld g;
  auto grant = ASSERT_VALUE(g.Verify(g.Grant(kOperation)));
  EXPECT_EQ(grant.RequestID(), kOperation);
  EXPECT_RESULT_ERROR(g.Verify(g.Grant("1f8fad5b-d9cb-469f-a165-70867728950e")),
                      ErrRuntimeAuthorityUnavailable);
  std::string tampered = g.Grant(kOperation);
  tampered[tampered.size() - 2] ^= 0x01;
  EXPECT_RESULT_ERROR(g.Verify(tampered), ErrRuntimeAuthorityUnavailable);
  // Values from a release statement one byte off do not match the grant.
  GrantWorld other;
  other.release.back() ^= 0x01;
  other.values = ASSERT_VALUE(installationAdmissionValues(
      other.trust.PublicKey("installation"), other.trust.PublicKey("target"), other.proof,
      other.release, (kT0 + 300) * 1000, (kT0 + 3600) * 1000));
  EXPECT_RESULT_ERROR(other.Verify(g.Grant(kOperation)), ErrRuntimeAuthorityUnavailable);
}

TEST(InstallationAdmissionValues, FilledAndChecked) {
  testkit::TrustFactory trust;
  auto v = ASSERT_VALUE(installationAdmissionValues(trust.PublicKey("installation"),
                                                    trust.PublicKey("target"), base::Bytes(8, 1),
                                                    base::Bytes(8, 2), 5000, 6000));
  EXPECT_EQ(v.InstallationKeySHA256, base::crypto::Sha256(trust.PublicKey("installation")));
  EXPECT_EQ(v.EndpointPublicKey, trust.PublicKey32("target"));
  EXPECT_EQ(v.ProductRole, "qs-companion");
  EXPECT_EQ(v.Operation, "rendezvous_endpoint");
  // An unsealed bootstrap gives a release-authority expiry of 0.
  EXPECT_RESULT_ERROR(
      installationAdmissionValues(trust.PublicKey("installation"), trust.PublicKey("target"),
                                  base::Bytes(8, 1), base::Bytes(8, 2), 5000, 0),
      ErrRuntimeAuthorityUnavailable);
  EXPECT_RESULT_ERROR(installationAdmissionValues(base::Bytes(31, 1), trust.PublicKey("target"),
                                                  base::Bytes(8, 1), base::Bytes(8, 2), 5000, 6000),
                      ErrRuntimeAuthorityUnavailable);
}

}  // namespace
}  // namespace cspcompanionrecords
