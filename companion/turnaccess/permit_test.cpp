// Permit requests, permits and session requests: the round trip, the body
// rules, the product-kind table, exact decoding and the participant's key.
#include <gtest/gtest.h>

#include <sstream>

#include "companion/turnaccess/permit.h"
#include "companion/turnaccess/turnaccess_testing.h"
#include "testkit/error_assert.h"

namespace turnaccess {
namespace {

using fixture::kNow;

bool Rejected(const base::Error& err) { return base::Is(err, ErrAdmission); }

base::Bytes Encode(const auto& value) { return ASSERT_VALUE(cspwire::Marshal(value)); }

struct RequestChange {
  const char* name;
  void (*change)(PermitRequest&);
};

TEST(Permit, SignVerifyRoundTrip) {
  const fixture::Media f;
  auto request = DecodePermitRequest(Encode(f.request), kNow);
  ASSERT_TRUE(request) << request.error();

  const SessionPermit permit = f.Permit();
  EXPECT_EQ(permit.Body, base::NullableBytes(Encode(f.body)));
  auto verified = VerifyPermitResponse(Encode(permit), kNow, *request);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->Body.Grant, f.grant);
  EXPECT_TRUE(verified->Body.Target.Equal(f.target));

  auto sessionRequest =
      SignSessionRequest(verified->Permit, f.controllerKey.privateKey.view(), kNow);
  ASSERT_TRUE(sessionRequest) << sessionRequest.error();
  auto body = VerifySessionRequest(*sessionRequest, "media.qs.test", kNow, f.body.TransportBinding);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(Encode(*body), Encode(f.body));

  // The service checks the audience it is and the connection it runs.
  EXPECT_TRUE(Rejected(testkit::ErrorOf(
      VerifySessionRequest(*sessionRequest, "media.qs.test2", kNow, f.body.TransportBinding))));
  Key32 otherBinding = f.body.TransportBinding;
  otherBinding[7] ^= 1;
  EXPECT_TRUE(Rejected(testkit::ErrorOf(
      VerifySessionRequest(*sessionRequest, "media.qs.test", kNow, otherBinding))));
  EXPECT_TRUE(Rejected(
      testkit::ErrorOf(VerifySessionRequest(*sessionRequest, "media.qs.test", kNow, Key32{}))));
  EXPECT_TRUE(Rejected(testkit::ErrorOf(VerifySessionRequest(
      *sessionRequest, "media.qs.test", kNow, base::ByteView(f.body.TransportBinding).first(31)))));
  // A tampered participant signature.
  base::Bytes tampered = *sessionRequest;
  tampered.back() ^= 1;
  EXPECT_TRUE(Rejected(testkit::ErrorOf(
      VerifySessionRequest(tampered, "media.qs.test", kNow, f.body.TransportBinding))));
  // After the permit's expiry.
  EXPECT_TRUE(Rejected(testkit::ErrorOf(VerifySessionRequest(
      *sessionRequest, "media.qs.test", base::WallTime::FromUnixMillis(f.body.ExpiresAtMS),
      f.body.TransportBinding))));
}

TEST(Permit, BodyRules) {
  struct Case {
    const char* name;
    void (*change)(fixture::Media&);
    bool ok;
  };
  const Case cases[] = {
      {"valid", [](fixture::Media&) {}, true},
      {"lifetime 30000 ms",
       [](fixture::Media& f) { f.body.ExpiresAtMS = f.body.IssuedAtMS + 30000; }, true},
      {"lifetime 30001 ms",
       [](fixture::Media& f) { f.body.ExpiresAtMS = f.body.IssuedAtMS + 30001; }, false},
      {"ends with the grant",
       [](fixture::Media& f) {
         f.body.Grant.ExpiresAtSeconds = fixture::kGrantIssuedAt + 20;
         f.body.ExpiresAtMS = (fixture::kGrantIssuedAt + 20) * 1000;
       },
       true},
      {"one millisecond beyond the grant",
       [](fixture::Media& f) {
         f.body.Grant.ExpiresAtSeconds = fixture::kGrantIssuedAt + 20;
         f.body.ExpiresAtMS = (fixture::kGrantIssuedAt + 20) * 1000 + 1;
       },
       false},
      {"issued in the future", [](fixture::Media& f) { f.body.IssuedAtMS = 1767225610001; }, false},
      {"issued at 0", [](fixture::Media& f) { f.body.IssuedAtMS = 0; }, false},
      {"expiry before issue", [](fixture::Media& f) { f.body.ExpiresAtMS = f.body.IssuedAtMS - 1; },
       false},
      {"expired", [](fixture::Media& f) { f.body.ExpiresAtMS = 1767225610000; }, false},
      {"domain",
       [](fixture::Media& f) { f.body.Domain = "QS authenticated Media session permit v2"; },
       false},
      {"empty audience", [](fixture::Media& f) { f.body.Audience = ""; }, false},
      {"audience 128 bytes", [](fixture::Media& f) { f.body.Audience = std::string(128, 'a'); },
       true},
      {"audience 129 bytes", [](fixture::Media& f) { f.body.Audience = std::string(129, 'a'); },
       false},
      {"audience with tab", [](fixture::Media& f) { f.body.Audience = "media\tqs"; }, false},
      {"audience with NUL",
       [](fixture::Media& f) { f.body.Audience = std::string("media\0qs", 8); }, false},
      {"zero transport binding", [](fixture::Media& f) { f.body.TransportBinding = {}; }, false},
      {"grant invalid", [](fixture::Media& f) { f.body.Grant.SessionBinding = {}; }, false},
      {"participant neither party", [](fixture::Media& f) { f.body.Grant.ParticipantKey[0] ^= 1; },
       false},
      {"target participates", [](fixture::Media& f) { f.TargetParticipates(); }, true},
      {"controller binding invalid", [](fixture::Media& f) { f.body.Controller.Generation = 0; },
       false},
      {"other realms",
       [](fixture::Media& f) {
         f.controller = ASSERT_VALUE(cspidentity::NewBinding(
             cspidentity::Realm("qs.other"), "agent", cspidentity::PublicID(987654321),
             "Alex's laptop", 2, f.controllerKey.publicKey,
             base::WallTime::FromUnixMillis(1767225600000)));
         f.body.Controller = f.controller;
       },
       false},
      {"one fingerprint for both",
       [](fixture::Media& f) {
         f.body.Controller =
             fixture::MakeBinding(f.targetKey, "agent", 987654321, "Alex's laptop", 2);
         f.body.Grant.ParticipantKey = fixture::FingerprintOf(f.target);
       },
       false},
      {"empty target release",
       [](fixture::Media& f) { f.body.TargetRelease = base::NullableBytes::Empty(); }, false},
      {"absent controller release", [](fixture::Media& f) { f.body.ControllerRelease.reset(); },
       false},
      {"release 8192 bytes", [](fixture::Media& f) { f.body.TargetRelease = base::Bytes(8192, 1); },
       true},
      {"release 8193 bytes",
       [](fixture::Media& f) { f.body.ControllerRelease = base::Bytes(8193, 1); }, false},
  };
  for (const Case& c : cases) {
    fixture::Media f;
    c.change(f);
    auto permit = SignSessionPermit(f.targetKey.privateKey.view(), kNow, f.body);
    EXPECT_EQ(permit.has_value(), c.ok) << c.name;
    if (!permit) {
      EXPECT_TRUE(Rejected(permit.error())) << c.name;
      continue;
    }
    auto encoded = Encode(*permit);
    // The signer's check and the reader's check are one rule set.
    PermitRequest request = f.request;
    request.Audience = f.body.Audience;
    request.ParticipantKey = f.body.Grant.ParticipantKey;
    request.ExpiresAtSeconds = f.body.Grant.ExpiresAtSeconds;
    EXPECT_TRUE(VerifyPermitResponse(encoded, kNow, request)) << c.name;
  }
}

TEST(Permit, ProductKindTable) {
  struct Case {
    Side side;
    std::string_view product, kind;
    bool ok;
  };
  const Case cases[] = {
      {Side::kTarget, "qs-companion", "companion", true},
      {Side::kTarget, "qs-mobile", "mobile", true},
      {Side::kTarget, "qs-companion", "mobile", false},
      {Side::kTarget, "qs-mobile", "companion", false},
      {Side::kTarget, "qs-link", "agent", false},
      {Side::kTarget, "qs-desktop", "agent", false},
      {Side::kController, "qs-link", "agent", true},
      {Side::kController, "qs-desktop", "agent", true},
      {Side::kController, "qs-mobile", "mobile", true},
      {Side::kController, "qs-link", "mobile", false},
      {Side::kController, "qs-mobile", "agent", false},
      {Side::kController, "qs-companion", "companion", false},
      {Side::kController, "QS-LINK", "agent", false},
      {Side::kTarget, "", "companion", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(productKind(c.side, c.product, c.kind), c.ok) << c.product << " " << c.kind;

  // Both sides mobile, through the whole signing path.
  fixture::Media f;
  f.body.Target = fixture::MakeBinding(f.targetKey, "mobile", 123456789, "Phone", 1);
  f.body.Controller = fixture::MakeBinding(f.controllerKey, "mobile", 987654321, "Tablet", 2);
  f.body.TargetProduct = f.body.ControllerProduct = "qs-mobile";
  EXPECT_TRUE(SignSessionPermit(f.targetKey.privateKey.view(), kNow, f.body));
  f.body.TargetProduct = "qs-companion";
  EXPECT_FALSE(SignSessionPermit(f.targetKey.privateKey.view(), kNow, f.body));
}

TEST(Permit, SignersUseOnlyTheirOwnKey) {
  fixture::Media f;
  // The permit is the target's.
  EXPECT_TRUE(Rejected(
      testkit::ErrorOf(SignSessionPermit(f.controllerKey.privateKey.view(), kNow, f.body))));
  EXPECT_TRUE(Rejected(
      testkit::ErrorOf(SignSessionPermit(f.targetKey.privateKey.view().first(32), kNow, f.body))));
  // A key whose public half is the target's but whose seed is another's.
  base::Bytes forged =
      base::Concat({f.controllerKey.privateKey.view().first(32), f.targetKey.publicKey});
  EXPECT_TRUE(Rejected(testkit::ErrorOf(SignSessionPermit(forged, kNow, f.body))));

  // The grant names the controller: only the controller's key signs the request.
  const SessionPermit permit = f.Permit();
  EXPECT_TRUE(
      Rejected(testkit::ErrorOf(SignSessionRequest(permit, f.targetKey.privateKey.view(), kNow))));
  EXPECT_TRUE(SignSessionRequest(permit, f.controllerKey.privateKey.view(), kNow));

  // The grant names the target: only the target's key signs it.
  f.TargetParticipates();
  const SessionPermit own = f.Permit();
  EXPECT_TRUE(
      Rejected(testkit::ErrorOf(SignSessionRequest(own, f.controllerKey.privateKey.view(), kNow))));
  auto request = SignSessionRequest(own, f.targetKey.privateKey.view(), kNow);
  ASSERT_TRUE(request);
  EXPECT_TRUE(VerifySessionRequest(*request, "media.qs.test", kNow, f.body.TransportBinding));

  // A request the wrong party signed (made by hand) does not verify.
  auto message = ASSERT_VALUE(participantSignatureMessage(own));
  auto wrong = ASSERT_VALUE(base::crypto::Ed25519Sign(f.controllerKey.privateKey.view(), message));
  auto forgedRequest = Encode(SessionRequest{own, wrong});
  EXPECT_TRUE(Rejected(testkit::ErrorOf(
      VerifySessionRequest(forgedRequest, "media.qs.test", kNow, f.body.TransportBinding))));

  // A permit whose signature is not the target's.
  SessionPermit bad = own;
  bad.Signature[0] ^= 1;
  EXPECT_TRUE(
      Rejected(testkit::ErrorOf(SignSessionRequest(bad, f.targetKey.privateKey.view(), kNow))));
}

TEST(Permit, ResponseMustAnswerTheRequest) {
  const RequestChange cases[] = {
      {"audience", [](PermitRequest& r) { r.Audience = "media.qs.other"; }},
      {"transport binding", [](PermitRequest& r) { r.TransportBinding[0] ^= 1; }},
      {"controller", [](PermitRequest& r) { r.ControllerFingerprint[0] ^= 1; }},
      {"node", [](PermitRequest& r) { r.NodeID = "turn-2.eu"; }},
      {"request", [](PermitRequest& r) { r.RequestID[0] ^= 1; }},
      {"issued at", [](PermitRequest& r) { r.IssuedAtSeconds -= 1; }},
      {"expires at", [](PermitRequest& r) { r.ExpiresAtSeconds += 1; }},
      {"participant (target)",
       [](PermitRequest& r) {
         r.ParticipantKey = fixture::FingerprintOf(fixture::Media().target);
       }},
  };
  const fixture::Media f;
  const base::Bytes permit = Encode(f.Permit());
  ASSERT_TRUE(VerifyPermitResponse(permit, kNow, f.request));
  for (const RequestChange& c : cases) {
    PermitRequest request = f.request;
    c.change(request);
    ASSERT_TRUE(DecodePermitRequest(Encode(request), kNow)) << c.name;
    EXPECT_TRUE(Rejected(testkit::ErrorOf(VerifyPermitResponse(permit, kNow, request)))) << c.name;
  }
  // A request that no longer holds at now.
  EXPECT_FALSE(VerifyPermitResponse(
      permit, base::WallTime::FromUnixMillis(fixture::kGrantExpiresAt * 1000), f.request));
}

TEST(Permit, RequestRules) {
  const RequestChange cases[] = {
      {"domain", [](PermitRequest& r) { r.Domain = "QS Application Media permit request v2"; }},
      {"audience", [](PermitRequest& r) { r.Audience = "a\nb"; }},
      {"zero binding", [](PermitRequest& r) { r.TransportBinding = {}; }},
      {"node", [](PermitRequest& r) { r.NodeID = "Turn"; }},
      {"zero controller", [](PermitRequest& r) { r.ControllerFingerprint = {}; }},
      {"zero participant", [](PermitRequest& r) { r.ParticipantKey = {}; }},
      {"zero request", [](PermitRequest& r) { r.RequestID = {}; }},
      {"issued after now", [](PermitRequest& r) { r.IssuedAtSeconds = 1767225611; }},
      {"lifetime 601 s", [](PermitRequest& r) { r.ExpiresAtSeconds = r.IssuedAtSeconds + 601; }},
      {"expired", [](PermitRequest& r) { r.ExpiresAtSeconds = 1767225610; }},
  };
  const fixture::Media f;
  for (const RequestChange& c : cases) {
    PermitRequest request = f.request;
    c.change(request);
    EXPECT_TRUE(Rejected(testkit::ErrorOf(DecodePermitRequest(Encode(request), kNow)))) << c.name;
  }
  EXPECT_TRUE(Rejected(testkit::ErrorOf(DecodePermitRequest({}, kNow))));
  EXPECT_TRUE(Rejected(testkit::ErrorOf(DecodePermitRequest(Encode(f.request), base::WallTime()))));
  base::Bytes big = Encode(f.request);
  big.resize(4097);
  EXPECT_TRUE(Rejected(testkit::ErrorOf(DecodePermitRequest(big, kNow))));
}

TEST(Permit, OnlyTheCanonicalEncodingIsRead) {
  const fixture::Media f;
  // The key 11 of IssuedAtMS written in two bytes (0x18 0x0B) instead of one.
  base::Bytes body = Encode(f.body);
  const base::Bytes needle = base::Concat({base::Bytes{0x0B}, Encode(f.body.IssuedAtMS)});
  auto at = std::search(body.begin(), body.end(), needle.begin(), needle.end());
  ASSERT_NE(at, body.end());
  base::Bytes longer(body.begin(), at);
  longer.insert(longer.end(), {0x18, 0x0B});
  longer.insert(longer.end(), at + 1, body.end());
  SessionPermitBody decoded;
  ASSERT_TRUE(base::Is(cspwire::UnmarshalExact(longer, decoded), cspwire::ErrCborNonCanonical));

  auto signedLonger = ASSERT_VALUE(
      base::crypto::Ed25519Sign(f.targetKey.privateKey.view(), permitSignatureMessage(longer)));
  SessionPermit permit{base::NullableBytes(longer), signedLonger};
  EXPECT_TRUE(Rejected(testkit::ErrorOf(VerifyPermitResponse(Encode(permit), kNow, f.request))));
  EXPECT_TRUE(Rejected(
      testkit::ErrorOf(SignSessionRequest(permit, f.controllerKey.privateKey.view(), kNow))));

  // Trailing data after a valid permit, and a request with an unknown key.
  base::Bytes trailing = Encode(f.Permit());
  trailing.push_back(0x00);
  EXPECT_TRUE(Rejected(testkit::ErrorOf(VerifyPermitResponse(trailing, kNow, f.request))));
  base::Bytes request = Encode(f.request);
  request[0] = 0xAA;  // ten pairs
  request.insert(request.end(), {0x0A, 0x00});
  EXPECT_TRUE(Rejected(testkit::ErrorOf(DecodePermitRequest(request, kNow))));
}

TEST(Permit, RedactedTexts) {
  const fixture::Media f;
  const SessionPermit permit = f.Permit();
  SessionRequest request{permit, {}};
  EXPECT_EQ(permit.String(), "Media session permit [redacted]");
  EXPECT_EQ(request.String(), "Media session request [redacted]");
  EXPECT_EQ(::testing::PrintToString(permit), "Media session permit [redacted]");
  std::ostringstream os;
  os << request;
  EXPECT_EQ(os.str(), "Media session request [redacted]");
}

}  // namespace
}  // namespace turnaccess
