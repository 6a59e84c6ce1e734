#include "companion/cspcurl/record.h"

#include <gtest/gtest.h>

#include "cmake/test_source_root.h"
#include "companion/cspcurl/curl_testing.h"
#include "companion/cspcurl/persistence.h"
#include "testkit/error_assert.h"
#include "testkit/known_answers.h"

namespace cspcurl {
namespace {

using testing::IssuedRecord;
using testing::kIssuedMS;
using testing::RecordIn;

testkit::KnownAnswers Answers() {
  return testkit::KnownAnswers(std::string(qs_test::SourceRoot()) +
                               "/companion/cspcurl/testdata/known_answers.txt");
}

TEST(RecordEncoding, IssuedRecordKnownAnswerAndRoundTrip) {
  // No value is null for lists and byte strings (keys 13, 15, 16), 0 for
  // numbers (keys 14, 17).
  const auto answers = Answers();
  for (const auto& [name, record] :
       {std::pair{"issued_record", IssuedRecord()},
        std::pair{"authorized_record", RecordIn(kAuthorizedAwaitingChannel)}}) {
    auto encoded = encodeRecord(record);
    ASSERT_TRUE(encoded) << encoded.error();
    const base::Bytes bytes(encoded->view().begin(), encoded->view().end());
    EXPECT_EQ(bytes, answers.Bytes(name)) << name;
    Record back;
    ASSERT_FALSE(decodeRecord(bytes, back)) << name;
    EXPECT_EQ(back, record) << name;
    auto again = encodeRecord(back);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(base::Bytes(again->view().begin(), again->view().end()), bytes);
  }
}

TEST(RecordEncoding, EmptyListInPlaceOfNullIsRefused) {
  auto encoded = encodeRecord(IssuedRecord());
  ASSERT_TRUE(encoded) << encoded.error();
  base::Bytes bytes(encoded->view().begin(), encoded->view().end());
  // Key 13 (0x0d) is followed by null (0xf6); an empty array (0x80) is a
  // second encoding of the same value.
  const base::Bytes nullAt13{0x0d, 0xf6};
  auto at = std::search(bytes.begin(), bytes.end(), nullAt13.begin(), nullAt13.end());
  ASSERT_NE(at, bytes.end());
  *(at + 1) = 0x80;
  Record back;
  EXPECT_TRUE(decodeRecord(bytes, back));
}

TEST(RecordID, NoLengthPrefix) {
  const auto answers = Answers();
  const auto id = rawCurlRecordID(testing::Seq(1, 32));
  EXPECT_EQ(base::Bytes(id.begin(), id.end()), answers.Bytes("vault_record_id"));
}

TEST(ValidateRecord, StateTable) {
  struct Case {
    const char* name;
    Record record;
    base::Error want;  // no error: valid
  };
  auto with = [](Record r, auto change) {
    change(r);
    return r;
  };
  const Case cases[] = {
      {"issued", IssuedRecord(), {}},
      {"issued updated later", with(IssuedRecord(), [](Record& r) { r.UpdatedAtMS += 1; }),
       ErrPreConsentAuthority},
      {"issued version 2", RecordIn(kIssued, 2), ErrPreConsentAuthority},
      {"issued with a bearer hash",
       with(IssuedRecord(), [](Record& r) { r.BearerSecretHash = ByteField(base::Bytes(32, 1)); }),
       ErrPreConsentAuthority},
      {"awaiting", RecordIn(kAwaitingLocal), {}},
      {"awaiting updated at expiry",
       with(RecordIn(kAwaitingLocal), [](Record& r) { r.UpdatedAtMS = r.AbsoluteExpiresAtMS; }),
       ErrPreConsentAuthority},
      {"authorized", RecordIn(kAuthorizedAwaitingChannel), {}},
      {"connected", RecordIn(kConnected), {}},
      {"connected version 3", RecordIn(kConnected, 3), ErrAuthorizedRecord},
      {"connected without material",
       with(RecordIn(kConnected), [](Record& r) { r.BearerSecretHash.clear(); }),
       ErrAuthorizedRecord},
      {"authorized at expiry",
       with(RecordIn(kConnected),
            [](Record& r) { r.AuthorizedAtMS = r.UpdatedAtMS = r.AbsoluteExpiresAtMS; }),
       ErrAuthorizedRecord},
      {"updated before authorisation",
       with(RecordIn(kConnected), [](Record& r) { r.UpdatedAtMS = r.AuthorizedAtMS - 1; }),
       ErrAuthorizedRecord},
      {"denied", RecordIn(kDenied), {}},
      {"denied with a bearer hash",
       with(RecordIn(kDenied),
            [](Record& r) { r.BearerSecretHash = ByteField(base::Bytes(32, 1)); }),
       ErrDeniedRecord},
      {"denied version 4", RecordIn(kDenied, 4), ErrDeniedRecord},
      {"revoked v2", RecordIn(kRevoked, 2), {}},
      {"revoked v3", RecordIn(kRevoked, 3), {}},
      {"revoked v4", RecordIn(kRevoked, 4), {}},
      {"revoked v5", RecordIn(kRevoked, 5), {}},
      {"expired with material",
       with(RecordIn(kConnected),
            [](Record& r) {
              r.State = kExpired;
              r.Version = 5;
            }),
       {}},
      {"revoked granting beyond its ceiling",
       with(RecordIn(kConnected),
            [](Record& r) {
              r.State = kRevoked;
              r.Version = 5;
              r.EffectiveCapabilities = std::vector<std::string>{"companion.shell"};
            }),
       ErrTerminalMaterial},
      {"unknown state", RecordIn("PAUSED", 2), ErrRecordState},
      {"redeem window 300001",
       with(IssuedRecord(), [](Record& r) { r.RedeemByMS = kIssuedMS + 300001; }),
       ErrRecordRejected},
      {"redeem at issue", with(IssuedRecord(), [](Record& r) { r.RedeemByMS = kIssuedMS; }),
       ErrRecordRejected},
      {"lifetime 28800001",
       with(IssuedRecord(), [](Record& r) { r.AbsoluteExpiresAtMS = kIssuedMS + 28800001; }),
       ErrRecordRejected},
      {"expiry at redeem by",
       with(IssuedRecord(), [](Record& r) { r.AbsoluteExpiresAtMS = r.RedeemByMS; }),
       ErrRecordRejected},
      {"other domain",
       with(IssuedRecord(), [](Record& r) { r.Domain = "QS raw Curl attachment v2"; }),
       ErrRecordRejected},
      {"zero attachment",
       with(IssuedRecord(), [](Record& r) { r.AttachmentID = ByteField(base::Bytes(32, 0)); }),
       ErrRecordRejected},
      {"short digest", with(IssuedRecord(), [](Record& r) { r.DescriptorDigest.pop_back(); }),
       ErrRecordRejected},
      {"updated before issue",
       with(RecordIn(kRevoked, 2), [](Record& r) { r.UpdatedAtMS = kIssuedMS - 1; }),
       ErrRecordBinding},
      {"binding pin too short",
       with(IssuedRecord(), [](Record& r) { r.Binding.SPKIPin = "short"; }), ErrRecordBinding},
      {"requested unsorted",
       with(IssuedRecord(),
            [](Record& r) {
              r.RequestedCapabilities =
                  std::vector<std::string>{"companion.exec", "companion.desktop.read"};
            }),
       ErrRecordRequested},
      {"ceiling lacks a request",
       with(IssuedRecord(),
            [](Record& r) { r.CapabilityCeiling = std::vector<std::string>{"companion.exec"}; }),
       ErrRecordCapabilities},
  };
  for (const auto& c : cases) {
    base::Error err = validateRecord(c.record);
    if (!c.want)
      EXPECT_FALSE(err) << c.name << ": " << err;
    else
      EXPECT_ERROR(err, c.want) << c.name;
  }
  Record zeroVersion = RecordIn(kRevoked, 2);
  zeroVersion.Version = 0;
  EXPECT_ERROR(validateRecord(zeroVersion), ErrRecordRejected);
}

TEST(SameImmutableRecord, MutableFieldsOnly) {
  const Record issued = IssuedRecord();
  EXPECT_TRUE(sameImmutableRecord(issued, RecordIn(kConnected)));
  Record pin = RecordIn(kAwaitingLocal);
  pin.Binding.SPKIPin += "x";
  EXPECT_FALSE(sameImmutableRecord(issued, pin));
  Record ceiling = RecordIn(kAwaitingLocal);
  ceiling.CapabilityCeiling[2] = "companion.filez";
  EXPECT_FALSE(sameImmutableRecord(issued, ceiling));
}

}  // namespace
}  // namespace cspcurl
