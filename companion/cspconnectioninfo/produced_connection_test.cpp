#include "companion/cspconnectioninfo/produced_connection.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/hash.h"
#include "companion/cspconnectioninfo/connection_copy.h"
#include "companion/cspconnectioninfo/produced_fixture_testing.h"
#include "companion/cspwire/cbor.h"
#include "testkit/error_assert.h"

namespace cspconnectioninfo {
namespace {

constexpr std::uint64_t kNow = kProducedNow;
constexpr base::Duration kC = kProducedContinuous;

base::Bytes Encoded(const Body& body) { return ASSERT_VALUE(cspwire::Marshal(body)); }

class ProducedConnectionTest : public ProducedFixture {};

TEST_F(ProducedConnectionTest, FullIssuance) {
  auto body = Build();
  ASSERT_TRUE(body) << body.error();
  // Deterministic: the same inputs give the same bytes.
  EXPECT_EQ(Encoded(*body), Encoded(ASSERT_VALUE(Build())));
  EXPECT_EQ(body->IssuedAtMS, kNow);
  EXPECT_EQ(body->ExpiresAtMS, kNow + 300000);
  EXPECT_FALSE(body->SecurityNodeStatement.empty());    // key 19 always present
  EXPECT_TRUE(body->PublicRegistryDelegation.empty());  // key 20 left out
  const auto bundle = ASSERT_VALUE(cspwire::Marshal(producer.Trust.RegistryBundle()));
  const auto bundleSHA = base::crypto::Sha256(bundle);
  EXPECT_EQ(
      base::Bytes(body->RegistryTrust.BundleSHA256.begin(), body->RegistryTrust.BundleSHA256.end()),
      base::Bytes(bundleSHA.begin(), bundleSHA.end()));

  auto envelope = Signed(*body);
  auto produced = VerifyProducedEnvelopeAt(envelope, AtMS(kNow), producer.Trust, kC);
  ASSERT_TRUE(produced) << produced.error();
  auto copy = EncodeCopy(envelope.Body, envelope.Signature);
  ASSERT_TRUE(copy) << copy.error();
  auto decoded = DecodeCopy(*copy);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_TRUE(decoded->envelope == envelope);
  EXPECT_EQ(Encoded(decoded->body), Encoded(*body));

  const VerifiedTrust& t = produced->Trust;
  EXPECT_EQ(t.ProductRole(), "qs-companion");
  EXPECT_EQ(t.ConnectionInfoID(), id);
  EXPECT_EQ(t.RouteHandle(), route);
  EXPECT_EQ(t.ConnectionExpiresAtMS(), body->ExpiresAtMS);
  EXPECT_EQ(t.SecurityNodeStatementBytes(),
            base::Bytes(body->SecurityNodeStatement.begin(), body->SecurityNodeStatement.end()));
  EXPECT_TRUE(t.MatchesCompanion(producer.Companion));
  EXPECT_EQ(t.ArtifactUpdateSHA256(), producer.Trust.ArtifactUpdateSHA256());
  EXPECT_TRUE(t.RegistryScope().Equal(producer.Trust.RegistryScope()));
  EXPECT_EQ(t.fresh(), produced->Connection.fresh());
  const FreshReadings r = t.fresh()->readings();
  EXPECT_EQ(r.firstReceivedWallMS, kNow);
  EXPECT_EQ(r.greatestSeenWallMS, kNow);
  EXPECT_EQ(r.expiresAtMS, kNow + 300000);
  EXPECT_EQ(r.firstReceivedContinuous, kC);
  EXPECT_EQ(r.effectiveContinuousDeadline, kC + std::chrono::milliseconds(300000));
  auto again = produced->Connection.Body(kNow);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(Encoded(*again), Encoded(*body));
  EXPECT_EQ(t.String(), "verified service trust [redacted]");
}

TEST_F(ProducedConnectionTest, BuildRefusals) {
  const base::Bytes zero(32, 0);
  struct Case {
    const char* name;
    base::Bytes id, route, release;
    std::uint64_t at;
    bool ok;
  } cases[] = {
      {"release of 4096 bytes", id, route, base::Bytes(4096, 1), kNow, true},
      {"release of 4097 bytes", id, route, base::Bytes(4097, 1), kNow, false},
      {"empty release", id, route, {}, kNow, false},
      {"id equals route", id, id, release, kNow, false},
      {"zero id", zero, route, release, kNow, false},
      {"zero route", id, zero, release, kNow, false},
      {"31-byte id", base::Bytes(31, 0x11), route, release, kNow, false},
      {"trust not yet current", id, route, release, kProducedT0 - 86400000, false},
  };
  for (const Case& c : cases) {
    auto body = BuildProducerBodyAt(producer.Trust, c.id, c.route, c.release, AtMS(c.at));
    if (c.ok)
      EXPECT_TRUE(body) << c.name;
    else
      EXPECT_RESULT_ERROR(body, ErrProducerConnectionBody) << c.name;
  }
  EXPECT_RESULT_ERROR(BuildProducerBodyAt(producer.Trust, id, route, release, base::WallTime()),
                      ErrProducerConnectionBody);
  EXPECT_RESULT_ERROR(BuildProducerBodyAt(VerifiedProducerTrust(), id, route, release, AtMS(kNow)),
                      ErrProducerConnectionBody);
}

TEST_F(ProducedConnectionTest, LifetimeClamp) {
  // Five minutes when authority and node last longer.
  EXPECT_EQ(ASSERT_VALUE(Build()).ExpiresAtMS, kNow + 300000);
  // The node statement ends sooner.
  producer = trust.ManufacturerProducer(trust.ManufacturerBootstrap("qs-companion", kProducedT0),
                                        kNow, kNow + 60000);
  EXPECT_EQ(ASSERT_VALUE(Build()).ExpiresAtMS, kNow + 60000);
  // Equal to now: a lifetime of 0 still builds and verifies, with the
  // continuous deadline at the reading itself.
  auto last = Build(kNow + 60000);
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(last->ExpiresAtMS, last->IssuedAtMS);
  auto produced = VerifyProducedEnvelopeAt(Signed(*last), AtMS(kNow + 60000), producer.Trust, kC);
  ASSERT_TRUE(produced) << produced.error();
  EXPECT_EQ(produced->Trust.fresh()->readings().effectiveContinuousDeadline, kC);
  // The registry authority (here the manifest) ends sooner.
  auto parts = trust.ManufacturerBootstrap("qs-companion", kProducedT0);
  parts.Manifest.ExpiresAtMS = kNow + 90000;
  producer = trust.ManufacturerProducer(parts, kNow);
  EXPECT_EQ(producer.Trust.MaximumConnectionExpiryMS(), kNow + 90000);
  EXPECT_EQ(ASSERT_VALUE(Build()).ExpiresAtMS, kNow + 90000);
}

TEST_F(ProducedConnectionTest, ValidlySignedOtherBodiesAreAuthorityRejected) {
  const Body honest = ASSERT_VALUE(Build());
  const auto other = trust.ManufacturerProducer(
      trust.ManufacturerBootstrap("qs-companion", kProducedT0), kNow, kNow + 200000);
  struct Case {
    const char* name;
    void (*bend)(Body&, const Body& otherBody);
    std::string key = "companion-a";
  };
  auto otherBody = ASSERT_VALUE(
      BuildProducerBodyAt(other.Trust, id, route, release, AtMS(kNow)));  // another node
  const Case cases[] = {
      {"expiry", [](Body& b, const Body&) { b.ExpiresAtMS -= 1; }},
      {"node statement",
       [](Body& b, const Body& o) {
         b.SecurityNodeStatement = o.SecurityNodeStatement;
         b.ExpiresAtMS = b.IssuedAtMS + 300000;
       }},
      {"bundle digest",
       [](Body& b, const Body&) { b.RegistryTrust.BundleSHA256.mutable_bytes()[0] ^= 1; }},
      {"bundle revision", [](Body& b, const Body&) { b.RegistryTrust.BundleRevision += 1; }},
      {"manifest revision", [](Body& b, const Body&) { b.ServiceManifest.ManifestRevision += 1; }},
      {"manifest digest",
       [](Body& b, const Body&) { b.ServiceManifest.ManifestSHA256.mutable_bytes()[5] ^= 1; }},
      {"relay endpoint",
       [](Body& b, const Body&) { b.RelayEndpoint.EndpointID.mutable_bytes()[0] ^= 1; }},
      {"build id", [](Body& b, const Body&) { b.ProducerArtifactBuildID.mutable_bytes()[0] ^= 1; }},
  };
  for (const Case& c : cases) {
    Body b = honest;
    c.bend(b, otherBody);
    auto produced =
        VerifyProducedEnvelopeAt(trust.SignConnection(c.key, b), AtMS(kNow), producer.Trust, kC);
    EXPECT_RESULT_ERROR(produced, ErrProducedConnectionAuthority) << c.name;
  }
  // Another companion, signing with its own key.
  Body b = honest;
  b.Companion =
      trust.Identity("companion-b", "companion", "test.realm", 123456789, "Front desk", 1, kNow);
  EXPECT_RESULT_ERROR(VerifyProducedEnvelopeAt(trust.SignConnection("companion-b", b), AtMS(kNow),
                                               producer.Trust, kC),
                      ErrProducedConnectionAuthority);
}

TEST_F(ProducedConnectionTest, VerifyRefusals) {
  const Body body = ASSERT_VALUE(Build());
  const Envelope envelope = Signed(body);
  EXPECT_RESULT_ERROR(VerifyProducedEnvelopeAt(envelope, base::WallTime(), producer.Trust, kC),
                      ErrProducedConnection);
  EXPECT_RESULT_ERROR(
      VerifyProducedEnvelopeAt(envelope, AtMS(kNow), producer.Trust, base::Duration(-1)),
      ErrProducedConnection);
  EXPECT_RESULT_ERROR(VerifyProducedEnvelopeAt(envelope, AtMS(kNow), VerifiedProducerTrust(), kC),
                      ErrProducedConnection);
  Envelope forged = envelope;
  forged.Signature.mutable_bytes()[0] ^= 1;
  EXPECT_RESULT_ERROR(VerifyProducedEnvelopeAt(forged, AtMS(kNow), producer.Trust, kC),
                      ErrProducedConnection);
  // Both ends of the window are inclusive.
  EXPECT_RESULT_ERROR(VerifyProducedEnvelopeAt(envelope, AtMS(kNow - 1), producer.Trust, kC),
                      ErrProducedConnection);
  EXPECT_TRUE(VerifyProducedEnvelopeAt(envelope, AtMS(body.ExpiresAtMS), producer.Trust, kC));
  EXPECT_RESULT_ERROR(
      VerifyProducedEnvelopeAt(envelope, AtMS(body.ExpiresAtMS + 1), producer.Trust, kC),
      ErrProducedConnection);
  // A continuous reading whose deadline would leave the clock's range.
  EXPECT_RESULT_ERROR(
      VerifyProducedEnvelopeAt(envelope, AtMS(kNow), producer.Trust,
                               base::Duration(std::numeric_limits<std::int64_t>::max() - 1000)),
      ErrProducedConnectionDeadline);
  // Issued before the producer trust became current (the manifest starts at T0).
  Body early = body;
  early.IssuedAtMS = kProducedT0 - 100000;
  early.ExpiresAtMS = early.IssuedAtMS + 300000;
  EXPECT_RESULT_ERROR(
      VerifyProducedEnvelopeAt(Signed(early), AtMS(kProducedT0 + 1000), producer.Trust, kC),
      ErrProducedConnection);
}

TEST_F(ProducedConnectionTest, BodyIsVerifiedAgainOnEveryRead) {
  ProducedConnection p = Issue();
  auto body = p.Connection.Body(kNow + 300000);
  ASSERT_TRUE(body) << body.error();
  // Past the expiry the clock validity error is not passed on.
  EXPECT_RESULT_ERROR(p.Connection.Body(kNow + 300001), ErrVerifiedConnectionToken);
  EXPECT_RESULT_ERROR(VerifiedConnection().Body(kNow), ErrVerifiedConnectionToken);
}

}  // namespace
}  // namespace cspconnectioninfo
