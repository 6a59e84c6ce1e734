#include "companion/cspconnectioninfo/security_node.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "companion/cspconnectioninfo/bootstrap_trust.h"
#include "companion/cspconnectioninfo/clock_validity.h"
#include "testkit/error_assert.h"
#include "testkit/trust_factory.h"

namespace cspconnectioninfo {
namespace {

constexpr std::uint64_t kT0 = 1767225600000;
constexpr std::uint64_t kDay = 86400000;

base::WallTime At(std::uint64_t ms) { return base::WallTime::FromUnixMillis(std::int64_t(ms)); }

static_assert(!cspwire::IsRecord<VerifiedSecurityNodeTrust>::value,
              "a verified node must have no CBOR description");

class SecurityNodeTest : public testing::Test {
 protected:
  SecurityNodeTest() {
    auto s = trust.SignBootstrap(parts);
    bootstrap = ASSERT_VALUE(
        VerifyRegistryServiceArtifactsAt(s.Profile, s.Manifest, s.Update, s.EndpointID, kT0));
  }
  cspidentity::SecurityNodeStatementBody Statement(std::uint64_t issuedAtMS = kT0) {
    auto sha = bootstrap.ManifestSHA256();
    return trust.BootstrapNodeStatement(bootstrap.Root(), bootstrap.RegistryBundle(), "test.realm",
                                        sha, issuedAtMS);
  }
  base::Bytes Sign(const cspidentity::SecurityNodeStatementBody& body) {
    return trust.SignNodeStatement("registry-a", body);
  }
  base::Result<VerifiedSecurityNodeTrust> Verify(base::ByteView statement, std::uint64_t now) {
    return VerifySecurityNodeForBootstrapAt(statement, At(now), bootstrap);
  }
  // The statement verifier with an authority expiry of the test's choice.
  base::Result<VerifiedSecurityNodeTrust> VerifyDirect(base::ByteView statement,
                                                       const cspidentity::RegistryTrustBundle& b,
                                                       std::uint64_t authorityExpires,
                                                       std::uint64_t now = kT0) {
    auto sha = bootstrap.ManifestSHA256();
    return verifySecurityNodeStatement(statement, cspidentity::Realm("test.realm"), "production",
                                       authorityExpires, bootstrap.Root(), b, sha, At(now));
  }

  testkit::TrustFactory trust;
  testkit::TrustFactory::BootstrapParts parts = trust.ManufacturerBootstrap("qs-companion", kT0);
  VerifiedRegistryBootstrapTrust bootstrap;
};

TEST_F(SecurityNodeTest, VerifiesUnderABootstrap) {
  const auto statement = Sign(Statement());
  auto node = Verify(statement, kT0 + 1000);
  ASSERT_TRUE(node) << node.error();
  EXPECT_TRUE(node->Sealed());
  EXPECT_EQ(node->NodeID(), "node-1.eu_west");
  EXPECT_EQ(node->NodeRevision(), 1u);
  EXPECT_EQ(node->StatementBytes(), statement);
  EXPECT_TRUE(node->Endpoint() == trust.RelayNodeEndpoint("relay.example", "security-node"));
  EXPECT_EQ(node->AuthorityExpiresMS(), bootstrap.MaximumStatementExpiryMS());
  EXPECT_FALSE(node->RequireCurrentAt(At(kT0 + 1000)));
  EXPECT_ERROR(node->RequireCurrentAt(At(kT0 + kDay + 1)), ErrSecurityNodeAuthority);
  EXPECT_ERROR(node->RequireCurrentAt(base::WallTime()), ErrSecurityNodeAuthority);
  EXPECT_ERROR(VerifiedSecurityNodeTrust().RequireCurrentAt(At(kT0)), ErrSecurityNodeAuthority);
  EXPECT_EQ(testing::PrintToString(*node), "verified Security node trust [redacted]");

  // The zero record reads empty.
  const VerifiedSecurityNodeTrust zero;
  EXPECT_TRUE(zero.StatementBytes().empty());
  EXPECT_EQ(zero.NodeID(), "");
  EXPECT_EQ(zero.NodeRevision(), 0u);
  EXPECT_TRUE(zero.Endpoint() == FixedServiceEndpoint());

  // A bootstrap that is not current admits no node.
  EXPECT_RESULT_ERROR(Verify(statement, kT0 + kDay + 1), ErrSecurityNodeBootstrapAuthority);
  EXPECT_RESULT_ERROR(
      VerifySecurityNodeForBootstrapAt(statement, At(kT0), VerifiedRegistryBootstrapTrust()),
      ErrSecurityNodeBootstrapAuthority);
}

TEST_F(SecurityNodeTest, ClockValidityAtBothEnds) {
  auto body = Statement(kT0 + 1000);
  body.ExpiresAtMS = kT0 + 5000;
  const auto statement = Sign(body);
  EXPECT_TRUE(Verify(statement, kT0 + 1000));
  EXPECT_TRUE(Verify(statement, kT0 + 5000));

  auto early = Verify(statement, kT0 + 999);
  ASSERT_FALSE(early);
  const auto* notYet = base::As<ClockValidityError>(early.error());
  ASSERT_NE(notYet, nullptr);
  EXPECT_TRUE(notYet->NotYetValid);
  EXPECT_FALSE(notYet->ConnectionInfo);
  EXPECT_EQ(early.error().Message(), ClockValidityError(true, false).Message());

  auto late = Verify(statement, kT0 + 5001);
  ASSERT_FALSE(late);
  const auto* expired = base::As<ClockValidityError>(late.error());
  ASSERT_NE(expired, nullptr);
  EXPECT_FALSE(expired->NotYetValid);
  EXPECT_FALSE(expired->ConnectionInfo);

  // A badly signed statement is refused before the clock speaks.
  auto forged = trust.SignNodeStatement("registry-b", body);
  EXPECT_RESULT_ERROR(Verify(forged, kT0 + 999), ErrSecurityNodeTrust);
}

TEST_F(SecurityNodeTest, SigningKeyWindow) {
  auto bundle = bootstrap.RegistryBundle();
  auto body = Statement();
  body.ExpiresAtMS = kT0 + 5000;

  // The key's end is compared as NotAfterMS >= ExpiresAtMS, one millisecond
  // looser than the windows elsewhere; the registry relies on it.
  bundle.Keys[0].NotAfterMS = kT0 + 5000;
  EXPECT_TRUE(VerifyDirect(Sign(body), bundle, kT0 + kDay));
  bundle.Keys[0].NotAfterMS = kT0 + 4999;
  EXPECT_RESULT_ERROR(VerifyDirect(Sign(body), bundle, kT0 + kDay), ErrSecurityNodeTrust);

  // A statement that starts before its key is refused although well signed.
  bundle = bootstrap.RegistryBundle();
  bundle.Keys[0].NotBeforeMS = kT0 - 10;
  auto before = Statement(kT0 - 11);
  EXPECT_RESULT_ERROR(VerifyDirect(Sign(before), bundle, kT0 + kDay), ErrSecurityNodeTrust);
  EXPECT_TRUE(VerifyDirect(Sign(Statement(kT0 - 10)), bundle, kT0 + kDay));

  // The authority's expiry bounds the statement's.
  body = Statement();
  EXPECT_TRUE(VerifyDirect(Sign(body), bootstrap.RegistryBundle(), body.ExpiresAtMS));
  EXPECT_RESULT_ERROR(VerifyDirect(Sign(body), bootstrap.RegistryBundle(), body.ExpiresAtMS - 1),
                      ErrSecurityNodeTrust);
}

TEST_F(SecurityNodeTest, CurrentWithinEveryWindowToItsEdge) {
  // The statement runs from kT0 + 1000 to kT0 + 5000, both included; its
  // preferred key ends (excluded) at kT0 + 5000; in the second node the
  // root ends (included) at kT0 + 3000.
  auto body = Statement(kT0 + 1000);
  body.ExpiresAtMS = kT0 + 5000;
  auto bundle = bootstrap.RegistryBundle();
  bundle.Keys[0].NotAfterMS = kT0 + 5000;
  const auto keyBound = ASSERT_VALUE(VerifyDirect(Sign(body), bundle, kT0 + kDay, kT0 + 1000));
  auto root = bootstrap.Root();
  root.NotAfterMS = kT0 + 3000;
  const auto rootBound = ASSERT_VALUE(verifySecurityNodeStatement(
      Sign(body), cspidentity::Realm("test.realm"), "production", kT0 + kDay, root,
      bootstrap.RegistryBundle(), bootstrap.ManifestSHA256(), At(kT0 + 1000)));

  struct Row {
    const VerifiedSecurityNodeTrust* node;
    std::uint64_t at;
    bool current;
  };
  const Row rows[] = {
      {&keyBound, kT0 + 999, false},  {&keyBound, kT0 + 1000, true},
      {&keyBound, kT0 + 4999, true},  {&keyBound, kT0 + 5000, false},
      {&rootBound, kT0 + 3000, true}, {&rootBound, kT0 + 3001, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.at - kT0);
    if (row.current) {
      EXPECT_FALSE(row.node->RequireCurrentAt(At(row.at)));
    } else {
      EXPECT_ERROR(row.node->RequireCurrentAt(At(row.at)), ErrSecurityNodeAuthority);
    }
  }
}

TEST_F(SecurityNodeTest, StatementRefusals) {
  using S = cspidentity::SecurityNodeStatementBody&;
  struct Case {
    const char* name;
    void (*bend)(S);
    const base::Error* want;
  };
  const Case cases[] = {
      {"audience", [](S s) { s.Audience = "registry.other"; }, &ErrSecurityNodeTrust},
      {"channel", [](S s) { s.Channel = "test"; }, &ErrSecurityNodeTrust},
      {"realm", [](S s) { s.Realm = cspidentity::Realm("other.realm"); }, &ErrSecurityNodeTrust},
      {"manifest digest", [](S s) { s.ServiceManifestSHA256.mutable_bytes()[0] ^= 1; },
       &ErrSecurityNodeTrust},
      {"registry key id", [](S s) { s.RegistryKeyID.mutable_bytes()[0] ^= 1; },
       &ErrSecurityNodeTrust},
      {"node key", [](S s) { s.NodeKeySHA256.mutable_bytes()[0] ^= 1; }, &ErrSecurityNodeEndpoint},
      {"endpoint not an endpoint",
       [](S s) {
         std::map<std::uint64_t, std::string> m{{1, "x"}};
         s.EndpointCBOR = ASSERT_VALUE(cspwire::Marshal(m));
       },
       &ErrSecurityNodeEndpoint},
  };
  for (const Case& c : cases) {
    auto body = Statement();
    c.bend(body);
    EXPECT_RESULT_ERROR(Verify(Sign(body), kT0), *c.want) << c.name;
  }

  // An endpoint of another service.
  auto registry = testkit::TrustFactory::RegistryEndpoint("relay.example");
  auto body = Statement();
  registry.NodeKeySHA256 = body.NodeKeySHA256;
  body.EndpointCBOR = ASSERT_VALUE(cspwire::Marshal(registry));
  EXPECT_RESULT_ERROR(Verify(Sign(body), kT0), ErrSecurityNodeEndpoint);

  // Sizes, form and a signature over another label.
  EXPECT_RESULT_ERROR(Verify({}, kT0), ErrSecurityNodeTrust);
  EXPECT_RESULT_ERROR(Verify(base::Bytes(4097, 0xA2), kT0), ErrSecurityNodeTrust);
  EXPECT_RESULT_ERROR(Verify(base::Bytes(4096, 0xA2), kT0), ErrSecurityNodeTrust);
  auto statement = Sign(Statement());
  statement.push_back(0);
  EXPECT_RESULT_ERROR(Verify(statement, kT0), ErrSecurityNodeTrust);
  auto otherLabel = trust.SignEnvelope("registry-a", kBundleUpdateSignatureLabel,
                                       ASSERT_VALUE(cspwire::Marshal(Statement())));
  EXPECT_RESULT_ERROR(Verify(otherLabel, kT0), ErrSecurityNodeTrust);
  EXPECT_RESULT_ERROR(VerifyDirect(Sign(Statement()), bootstrap.RegistryBundle(), kT0 + kDay,
                                   0 /* the epoch: a time, before the root */),
                      ErrSecurityNodeTrust);
}

TEST_F(SecurityNodeTest, NoSerialisedForm) {
  auto node = ASSERT_VALUE(Verify(Sign(Statement()), kT0));
  EXPECT_RESULT_ERROR(node.MarshalCBOR(), ErrSecurityNodeNotSerializable);
  EXPECT_RESULT_ERROR(VerifiedSecurityNodeTrust().MarshalCBOR(), ErrSecurityNodeNotSerializable);
  EXPECT_ERROR(node.UnmarshalCBOR(node.StatementBytes()), ErrSecurityNodeNotDeserializable);
  // Decoding cleared the record.
  EXPECT_FALSE(node.Sealed());
  EXPECT_TRUE(node.StatementBytes().empty());
  EXPECT_ERROR(node.RequireCurrentAt(At(kT0)), ErrSecurityNodeAuthority);
}

}  // namespace
}  // namespace cspconnectioninfo
