// The enrollment records end to end with the test agent, then each check's
// refusals, the route-set table, the receipt and the acknowledgement.
#include <gtest/gtest.h>

#include <functional>

#include "base/ed25519.h"
#include "base/hash.h"
#include "companion/cspenroll/cspenroll.h"
#include "companion/cspenroll/receipt_internal.h"
#include "companion/cspopaque/login_server.h"
#include "companion/cspopaque/server_setup.h"
#include "companion/cspwire/join.h"
#include "testkit/enroll_chain.h"
#include "testkit/error_assert.h"

namespace cspenroll {
namespace {

using base::Bytes;
using base::ByteView;
using base::Error;
using base::NullableBytes;

NullableBytes Fill(std::size_t n, std::uint8_t v) { return NullableBytes(Bytes(n, v)); }
NullableBytes Copy(ByteView v) { return NullableBytes(v); }

// One enrollment's records, the companion's side and the agent's, all valid
// against each other.
using Chain = testkit::EnrollChain;

TEST(EnrollTest, WholeChainValidatesAndRoundTrips) {
  for (bool withRouteSet : {false, true}) {
    Chain c(withRouteSet ? Bytes(100, 0x52) : Bytes{});
    EXPECT_FALSE(c.consent.Validate(c.binding));
    EXPECT_FALSE(c.consent.ValidateRouteSetProfile(withRouteSet));
    EXPECT_FALSE(c.request.Validate(c.consent));
    EXPECT_FALSE(c.response.Validate(c.request));
    EXPECT_FALSE(c.response.ValidateRouteSetProfile(c.consent, withRouteSet));
    auto record = c.upload.Validate(c.consent, c.request, c.response);
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(ASSERT_VALUE(cspwire::Marshal(*record)), ASSERT_VALUE(cspwire::Marshal(c.record)));
    EXPECT_FALSE(record->ValidateRouteSetProfile(c.consent, withRouteSet));
    EXPECT_FALSE(c.upload.ValidateRouteSetProfile(c.consent, *record, withRouteSet));
    EXPECT_FALSE(c.body.Validate());
    EXPECT_FALSE(c.body.ValidateRouteSetProfile(c.consent.RouteSetSHA256, withRouteSet));

    // Every record survives exact decoding.
    auto check = [](const auto& value) {
      auto encoded = ASSERT_VALUE(cspwire::Marshal(value));
      std::decay_t<decltype(value)> back;
      EXPECT_FALSE(cspwire::UnmarshalExact(encoded, back));
      EXPECT_EQ(ASSERT_VALUE(cspwire::Marshal(back)), encoded);
    };
    check(c.consent);
    check(c.request);
    check(c.response);
    check(c.upload);
    check(c.record);
    check(c.body);

    auto signed_ = ASSERT_VALUE(SignAuthorizedReceipt(c.fx.companionKey.privateKey.view(), c.body));
    ASSERT_FALSE(c.agentSide->ReadReceipt(signed_.Encoded));
    EXPECT_EQ(c.agentSide->receiptHash(), signed_.ReceiptHash);
    auto ack = ASSERT_VALUE(cspwire::Marshal(c.agentSide->BuildAck()));
    EXPECT_FALSE(VerifyAuthorizedAck(ack, c.transcript, signed_.ReceiptHash, c.ackKey));
  }
}

TEST(EnrollTest, ValidateOptionalRouteSet) {
  const Bytes full(kMaxRouteSet, 0x52), over(kMaxRouteSet + 1, 0x52);
  auto fullDigest = base::crypto::Sha256(full);
  auto overDigest = base::crypto::Sha256(over);
  Bytes wrongDigest(32, 0x01);
  struct Case {
    const char* name;
    ByteView routeSet, digest;
    const Error* want;  // null: passes
  };
  const Case cases[] = {
      {"both empty", {}, {}, nullptr},
      {"9216 bytes", full, fullDigest, nullptr},
      {"9217 bytes", over, overDigest, &ErrRouteSet},
      {"digest without route set", {}, fullDigest, &ErrRouteSet},
      {"route set without digest", full, {}, &ErrRouteSet},
      {"31-byte digest", full, ByteView(fullDigest).first(31), &ErrRouteSet},
      {"wrong digest", full, wrongDigest, &ErrRouteSetDigest},
  };
  for (const Case& c : cases) {
    Error err = validateOptionalRouteSet(c.routeSet, c.digest);
    if (c.want == nullptr)
      EXPECT_FALSE(err) << c.name << ": " << err;
    else
      EXPECT_TRUE(base::Is(err, *c.want)) << c.name << ": " << err;
  }
}

TEST(EnrollTest, RouteSetProfiles) {
  Chain with(Bytes(64, 0x52));
  Chain without;
  struct Case {
    const char* name;
    std::function<Error()> run;
    const char* want;  // "" passes
  };
  const Case cases[] = {
      {"consent without route set, flag false",
       [&] { return without.consent.ValidateRouteSetProfile(false); }, ""},
      {"consent without route set, flag true",
       [&] { return without.consent.ValidateRouteSetProfile(true); },
       "enrollment consent route-set profile rejected"},
      {"consent with route set, flag false",
       [&] { return with.consent.ValidateRouteSetProfile(false); },
       "enrollment consent route-set profile rejected"},
      {"consent with wrong digest",
       [&] {
         auto c = with.consent;
         c.RouteSetSHA256 = Fill(32, 1);
         return c.ValidateRouteSetProfile(true);
       },
       "enrollment consent route set rejected"},
      {"consent with digest only",
       [&] {
         auto c = with.consent;
         c.RouteSet.reset();
         return c.ValidateRouteSetProfile(true);
       },
       "enrollment consent route set rejected"},
      {"response with another route set",
       [&] {
         auto r = with.response;
         Bytes other(64, 0x53);
         r.RouteSet = NullableBytes(other);
         auto d = base::crypto::Sha256(other);
         r.RouteSetSHA256 = Copy(d);
         return r.ValidateRouteSetProfile(with.consent, true);
       },
       "registration response route set rejected"},
      {"response dropping the route set",
       [&] {
         auto r = with.response;
         r.RouteSet.reset();
         r.RouteSetSHA256.reset();
         return r.ValidateRouteSetProfile(with.consent, true);
       },
       "registration response route set rejected"},
      {"response, flag false for a route-set consent",
       [&] { return with.response.ValidateRouteSetProfile(with.consent, false); },
       "registration response route set rejected"},
      {"binding record without digest",
       [&] {
         auto r = with.record;
         r.RouteSetSHA256.reset();
         return r.ValidateRouteSetProfile(with.consent, true);
       },
       "OPAQUE binding route set rejected"},
      {"binding record, flag true without route set",
       [&] { return without.record.ValidateRouteSetProfile(without.consent, true); },
       "OPAQUE binding route set rejected"},
      {"upload digest unlike the record's",
       [&] {
         auto u = with.upload;
         u.RouteSetSHA256 = Fill(32, 9);
         return u.ValidateRouteSetProfile(with.consent, with.record, true);
       },
       "registration upload route set rejected"},
      {"upload without route set, flag false",
       [&] {
         return without.upload.ValidateRouteSetProfile(without.consent, without.record, false);
       },
       ""},
      {"receipt digest, flag true",
       [&] { return with.body.ValidateRouteSetProfile(with.consent.RouteSetSHA256, true); }, ""},
      {"receipt without digest, flag true",
       [&] { return without.body.ValidateRouteSetProfile({}, true); },
       "authorized receipt route set rejected"},
      {"receipt with digest, flag false",
       [&] { return with.body.ValidateRouteSetProfile(with.consent.RouteSetSHA256, false); },
       "authorized receipt route set rejected"},
      {"receipt, other digest given",
       [&] { return with.body.ValidateRouteSetProfile(Bytes(32, 9), true); },
       "authorized receipt route set rejected"},
      {"receipt, 31-byte digest given",
       [&] { return with.body.ValidateRouteSetProfile(Bytes(31, 9), true); },
       "authorized receipt route set rejected"},
  };
  for (const Case& c : cases) {
    Error err = c.run();
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.name;
  }
}

TEST(EnrollTest, MessageRefusals) {
  Chain c;
  struct Case {
    const char* name;
    std::function<Error()> run;
    const char* want;
  };
  auto requestWith = [&](const std::function<void(RegistrationRequest&)>& edit) {
    auto r = c.request;
    edit(r);
    return r.Validate(c.consent);
  };
  auto responseWith = [&](const std::function<void(RegistrationResponse&)>& edit) {
    auto r = c.response;
    edit(r);
    return r.Validate(c.request);
  };
  auto recordWith = [&](const std::function<void(OpaqueBindingRecord&)>& edit) {
    auto r = c.record;
    edit(r);
    return r.Validate(c.consent);
  };
  auto uploadErr = [&](const RegistrationUpload& u) {
    auto r = u.Validate(c.consent, c.request, c.response);
    return r ? Error() : r.error();
  };
  const Case cases[] = {
      {"consent suite",
       [&] {
         auto x = c.consent;
         x.Suite += " ";
         return x.Validate(c.binding);
       },
       "enrollment consent rejected"},
      {"consent with another context",
       [&] {
         auto x = c.consent;
         x.Context = Fill(c.consent.Context.size(), 1);
         return x.Validate(c.binding);
       },
       "enrollment consent rejected"},
      {"consent 15-byte boot generation",
       [&] {
         auto x = c.consent;
         x.BootGeneration = Fill(15, 1);
         return x.Validate(c.binding);
       },
       "enrollment consent rejected"},
      {"request 33 bytes",
       [&] {
         return requestWith([](auto& r) {
           Bytes b(33, 1);
           r.OpaqueRequest = NullableBytes(b);
           auto h = base::crypto::Sha512(b);
           r.RequestHash = Copy(h);
         });
       },
       "OPAQUE registration request rejected"},
      {"request 63-byte hash",
       [&] {
         return requestWith([](auto& r) { r.RequestHash = Copy(r.RequestHash.view().first(63)); });
       },
       "OPAQUE registration request hash rejected"},
      {"request of another enrollment",
       [&] { return requestWith([](auto& r) { r.EnrollmentID = Fill(32, 2); }); },
       "OPAQUE registration request rejected"},
      {"request of another generation",
       [&] { return requestWith([](auto& r) { r.CredentialGeneration = 5; }); },
       "OPAQUE registration request rejected"},
      {"request kind", [&] { return requestWith([](auto& r) { r.Kind = "registration_upload"; }); },
       "OPAQUE registration request rejected"},
      {"response hash over other bytes",
       [&] { return responseWith([](auto& r) { r.ResponseHash = Fill(64, 1); }); },
       "OPAQUE registration response hash rejected"},
      {"response for another request hash",
       [&] { return responseWith([](auto& r) { r.RequestHash = Fill(64, 1); }); },
       "OPAQUE registration response rejected"},
      {"response with a digest but no route set",
       [&] { return responseWith([](auto& r) { r.RouteSetSHA256 = Fill(32, 1); }); },
       "OPAQUE registration response route set rejected"},
      {"record empty display name",
       [&] { return recordWith([](auto& r) { r.AgentDisplayName.clear(); }); },
       "OPAQUE binding record rejected"},
      {"record display name of 129 bytes",
       [&] { return recordWith([](auto& r) { r.CompanionDisplayName = std::string(129, 'n'); }); },
       "OPAQUE binding record rejected"},
      {"record public ID 99999999",
       [&] {
         return recordWith([](auto& r) { r.AgentPublicID = cspidentity::PublicID(99999999); });
       },
       "OPAQUE binding record rejected"},
      {"record public ID 1000000000",
       [&] {
         return recordWith(
             [](auto& r) { r.CompanionPublicID = cspidentity::PublicID(1000000000); });
       },
       "OPAQUE binding record rejected"},
      {"record with another login handle",
       [&] { return recordWith([](auto& r) { r.LoginHandle = Fill(32, 3); }); },
       "OPAQUE binding record rejected"},
      {"record realm with a control character",
       [&] { return recordWith([](auto& r) { r.Realm = "test\x01realm"; }); },
       "OPAQUE binding record rejected"},
      {"record whose identities do not make its credential identifier",
       [&] {
         // A consent that agrees with the record but not with itself.
         auto consent = c.consent;
         auto record = c.record;
         Bytes other =
             ASSERT_VALUE(cspopaque::EncodeServerIdentity("other.realm", c.companion.Fingerprint));
         consent.ServerIdentity = NullableBytes(other);
         record.ServerIdentity = NullableBytes(other);
         return record.Validate(consent);
       },
       "OPAQUE binding context rejected"},
      {"upload record of 191 bytes",
       [&] {
         auto u = c.upload;
         u.RegistrationRecord = Copy(u.RegistrationRecord.view().first(191));
         return uploadErr(u);
       },
       "OPAQUE registration upload rejected"},
      {"upload for another response",
       [&] {
         auto u = c.upload;
         u.ResponseHash = Fill(64, 7);
         return uploadErr(u);
       },
       "OPAQUE registration upload rejected"},
      {"upload with a stale binding hash",
       [&] {
         auto u = c.upload;
         u.BindingRecordHash = Fill(32, 7);
         return uploadErr(u);
       },
       "OPAQUE registration upload binding rejected"},
      {"upload whose record names another nonce",
       [&] {
         return uploadErr(c.UploadWithRecord([](auto& r) { r.ClientCommitNonce = Fill(32, 8); }));
       },
       "OPAQUE registration upload binding rejected"},
      {"upload whose record fails its own check",
       [&] { return uploadErr(c.UploadWithRecord([](auto& r) { r.AgentDisplayName.clear(); })); },
       "OPAQUE registration upload binding rejected"},
      {"body AuthorizedAtMS 2^63",
       [&] {
         auto b = c.body;
         b.AuthorizedAtMS = std::uint64_t(1) << 63;
         return b.Validate();
       },
       "authorized receipt body rejected"},
      {"body 31-byte route digest",
       [&] {
         auto b = c.body;
         b.RouteSetSHA256 = Fill(31, 1);
         return b.Validate();
       },
       "authorized receipt route set rejected"},
  };
  for (const Case& t : cases) {
    Error err = t.run();
    EXPECT_EQ(err ? err.Message() : "no error", t.want) << t.name;
  }
  auto zeroTime = c.body;
  zeroTime.AuthorizedAtMS = 0;
  EXPECT_FALSE(zeroTime.Validate());
}

TEST(EnrollTest, ExactDecodingRefusesOtherForms) {
  Chain c;
  Bytes encoded = ASSERT_VALUE(cspwire::Marshal(c.request));
  ASSERT_EQ(encoded[0], 0xAB);  // map of 11 pairs
  ASSERT_EQ(encoded[1], 0x01);  // key 1
  ASSERT_EQ(encoded[2], 0x01);  // Version 1

  Bytes extra = encoded;
  extra[0] = 0xAC;
  extra.push_back(0x0C);
  extra.push_back(0x00);
  Bytes missing = encoded;  // drop the last pair, key 11 and its 64-byte string
  missing[0] = 0xAA;
  missing.resize(missing.size() - 1 - 2 - 64);
  Bytes longInteger = encoded;  // Version as 0x18 0x01
  longInteger[2] = 0x18;
  longInteger.insert(longInteger.begin() + 3, 0x01);
  Bytes trailing = encoded;
  trailing.push_back(0xF6);
  for (const Bytes& bad : {extra, missing, longInteger, trailing}) {
    RegistrationRequest r;
    EXPECT_TRUE(cspwire::UnmarshalExact(bad, r));
  }
  RegistrationRequest ok;
  EXPECT_FALSE(cspwire::UnmarshalExact(encoded, ok));
}

TEST(EnrollTest, ReceiptSigning) {
  Chain c;
  ByteView key = c.fx.companionKey.privateKey.view();
  auto first = ASSERT_VALUE(SignAuthorizedReceipt(key, c.body));
  auto second = ASSERT_VALUE(SignAuthorizedReceipt(key, c.body));
  EXPECT_EQ(first.Encoded, second.Encoded);
  EXPECT_EQ(first.ReceiptHash, second.ReceiptHash);

  // The hash is over body ‖ signature, not the encoded receipt, and the
  // signature is plain Ed25519 over the label and the body.
  AuthorizedReceipt receipt;
  ASSERT_FALSE(cspwire::UnmarshalExact(first.Encoded, receipt));
  EXPECT_EQ(receipt.Body.view().size(), ASSERT_VALUE(cspwire::Marshal(c.body)).size());
  EXPECT_EQ(base::ToHex(first.ReceiptHash),
            base::ToHex(base::crypto::Sha256({receipt.Body, receipt.Signature})));
  Bytes label = base::ToBytes(std::string_view("QS link_join_v1 authorized receipt\0", 35));
  EXPECT_TRUE(base::crypto::Ed25519Verify(c.fx.companionKey.publicKey,
                                          base::Concat({label, receipt.Body}), receipt.Signature));

  auto verified = ASSERT_VALUE(VerifyAuthorizedReceipt(first.Encoded, c.fx.companionKey.publicKey));
  EXPECT_EQ(verified.ReceiptHash, first.ReceiptHash);
  EXPECT_EQ(ASSERT_VALUE(cspwire::Marshal(verified.Body)), base::ToBytes(receipt.Body.view()));

  // A changed body gives another hash; a changed byte fails verification.
  auto later = c.body;
  later.AuthorizedAtMS += 1;
  EXPECT_NE(ASSERT_VALUE(SignAuthorizedReceipt(key, later)).ReceiptHash, first.ReceiptHash);
  for (std::size_t i : {std::size_t(5), first.Encoded.size() - 1}) {
    Bytes tampered = first.Encoded;
    tampered[i] ^= 0x01;
    EXPECT_EQ(
        testkit::ErrorOf(VerifyAuthorizedReceipt(tampered, c.fx.companionKey.publicKey)).Message(),
        "authorized receipt rejected");
  }
  EXPECT_EQ(
      testkit::ErrorOf(VerifyAuthorizedReceipt(first.Encoded, c.fx.agentKey.publicKey)).Message(),
      "authorized receipt rejected");

  // Inputs: an invalid body, a short key, a key whose public half is another's.
  auto invalid = c.body;
  invalid.Kind = "authorized_receipt ";
  EXPECT_EQ(testkit::ErrorOf(SignAuthorizedReceipt(key, invalid)).Message(),
            "authorized receipt inputs rejected");
  EXPECT_EQ(testkit::ErrorOf(SignAuthorizedReceipt(key.first(63), c.body)).Message(),
            "authorized receipt inputs rejected");
  Bytes mixed = base::Concat({key.first(32), c.fx.agentKey.publicKey});
  EXPECT_EQ(testkit::ErrorOf(SignAuthorizedReceipt(mixed, c.body)).Message(),
            "authorized receipt inputs rejected");
}

TEST(EnrollTest, ReceiptBodyBound) {
  Chain c;
  ByteView key = c.fx.companionKey.privateKey.view();
  const Bytes atBound(kMaxReceiptBody, 0x41), overBound(kMaxReceiptBody + 1, 0x41);
  EXPECT_TRUE(internal::SignEncodedBody(key, atBound).has_value());
  EXPECT_EQ(testkit::ErrorOf(internal::SignEncodedBody(key, overBound)).Message(),
            "authorized receipt body encoding rejected");
  EXPECT_EQ(testkit::ErrorOf(internal::SignEncodedBody(key, {})).Message(),
            "authorized receipt body encoding rejected");

  // A correctly signed receipt over a 4097-byte body is still refused.
  auto signature = ASSERT_VALUE(
      base::crypto::Ed25519Sign(key, base::Concat({base::AsBytes(kReceiptLabel), overBound})));
  AuthorizedReceipt receipt{NullableBytes(overBound), NullableBytes(ByteView(signature))};
  EXPECT_EQ(testkit::ErrorOf(VerifyAuthorizedReceipt(ASSERT_VALUE(cspwire::Marshal(receipt)),
                                                     c.fx.companionKey.publicKey))
                .Message(),
            "authorized receipt rejected");
}

TEST(EnrollTest, AcknowledgementMAC) {
  Chain c;
  auto signed_ = ASSERT_VALUE(SignAuthorizedReceipt(c.fx.companionKey.privateKey.view(), c.body));
  ASSERT_FALSE(c.agentSide->ReadReceipt(signed_.Encoded));
  const Bytes receiptHash(signed_.ReceiptHash.begin(), signed_.ReceiptHash.end());

  // The MAC written out with HMAC-SHA256 over label ‖ transcript ‖ receipt hash.
  Bytes label = base::ToBytes(std::string_view("QS link_join_v1 authorized ack\0", 31));
  auto byHand =
      base::crypto::HmacSha256(c.ackKey, base::Concat({label, c.transcript, receiptHash}));
  EXPECT_EQ(base::ToHex(c.agentSide->BuildAck().MAC.view()), base::ToHex(byHand));

  auto encode = [](const AgentAuthorizedAck& a) { return ASSERT_VALUE(cspwire::Marshal(a)); };
  EXPECT_FALSE(
      VerifyAuthorizedAck(encode(c.agentSide->BuildAck()), c.transcript, receiptHash, c.ackKey));

  auto swapped = c.agentSide->BuildAck();
  auto wrongOrder =
      base::crypto::HmacSha256(c.ackKey, base::Concat({label, receiptHash, c.transcript}));
  swapped.MAC = Copy(wrongOrder);
  auto shortMAC = c.agentSide->BuildAck();
  shortMAC.MAC = Copy(shortMAC.MAC.view().first(31));
  auto otherTranscript = c.agentSide->BuildAck();
  otherTranscript.TranscriptHash = Fill(32, 1);
  auto kind = c.agentSide->BuildAck();
  kind.Kind = "agent_authorized_acK";
  const Bytes otherKey(32, 0x4C);
  struct Case {
    const char* name;
    Bytes ack;
    Bytes key;
    const char* want;
  };
  const Case cases[] = {
      {"receipt hash before transcript hash", encode(swapped), c.ackKey,
       "authorized ack MAC rejected"},
      {"another key", encode(c.agentSide->BuildAck(ByteView(otherKey))), c.ackKey,
       "authorized ack MAC rejected"},
      {"31-byte MAC", encode(shortMAC), c.ackKey, "authorized ack rejected"},
      {"another transcript", encode(otherTranscript), c.ackKey, "authorized ack rejected"},
      {"kind", encode(kind), c.ackKey, "authorized ack rejected"},
      {"zero key", encode(c.agentSide->BuildAck(ByteView(Bytes(32, 0)))), Bytes(32, 0),
       "authorized ack rejected"},
      {"trailing byte", base::Concat({encode(c.agentSide->BuildAck()), Bytes{0}}), c.ackKey,
       "authorized ack rejected"},
  };
  for (const Case& t : cases) {
    EXPECT_EQ(VerifyAuthorizedAck(t.ack, c.transcript, receiptHash, t.key).Message(), t.want)
        << t.name;
  }
}

}  // namespace
}  // namespace cspenroll
