// Known answers for the enrollment record identifiers, the enrollment state
// layout and the channel slot layout, computed by testdata/enrollment_records.py (hashlib and
// cbor2) from the layouts' own text.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "companion/cspsupervisor/enrollment_state.h"
#include "companion/cspsupervisor/login_graph.h"
#include "companion/cspsupervisor/record_id.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "testkit/error_assert.h"

namespace cspsupervisor {
namespace {

using testing_util::Filled;

std::map<std::string, std::string> Answers() {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/cspsupervisor/testdata/enrollment_records.txt");
  std::map<std::string, std::string> out;
  std::string name, hex;
  while (in >> name >> hex) out[name] = hex;
  EXPECT_FALSE(out.empty());
  return out;
}

std::string Hex(base::ByteView v) { return base::ToHex(v); }
vaultEnrollmentState::Blob Blob(base::ByteView v) {
  return vaultEnrollmentState::Blob(base::ToBytes(v));
}

vaultEnrollmentState Plain() {
  vaultEnrollmentState s;
  s.Domain = "QS attachment enrollment state v1";
  s.AttachmentID = Blob(Filled<32>(0x11));
  s.BootGeneration = Blob(Filled<16>(0x22));
  s.EnrollmentID = Blob(Filled<32>(0xE1));
  s.OfferID = Blob(Filled<32>(0x0F));
  s.State = std::string(kStateConsentConfirmed);
  s.ConsentRecordHash = Blob(Filled<32>(0xC0));
  s.UploadHash = Blob(Filled<32>(0));
  s.ReceiptHash = Blob(Filled<32>(0));
  s.TranscriptHash = Blob(Filled<32>(0x88));
  return s;
}

TEST(EnrollmentRecords, IdentifiersKnownAnswers) {
  auto want = Answers();
  EXPECT_EQ(Hex(enrollmentStateID(Filled<32>(0x11), Filled<16>(0x22))),
            want["enrollment_state_id"]);
  EXPECT_EQ(Hex(RecordIDOf(kOpaqueServerSetupKind, {Filled<32>(0x5E)})), want["server_setup_id"]);
  EXPECT_EQ(Hex(RecordIDOf(kOpaqueRegistrationKind, {Filled<32>(0xC1)})),
            want["registration_record_id"]);
  EXPECT_EQ(Hex(RecordIDOf(kOpaqueBindingKind, {Filled<32>(0xC1)})), want["binding_record_id"]);
  EXPECT_EQ(Hex(RecordIDOf(kAuthorizedReceiptKind, {Filled<32>(0xE1)})), want["receipt_id"]);
  EXPECT_EQ(Hex(RecordIDOf(kChannelSlotKind, {Filled<32>(0x51)})), want["channel_slot_id"]);
}

TEST(EnrollmentRecords, StateLayoutKnownAnswersRoundTrip) {
  auto want = Answers();
  vaultEnrollmentState plain = Plain();
  vaultEnrollmentState answered = Plain();
  answered.RegistrationRequest = Blob(base::Bytes{0xA1, 0x01, 0x01});
  answered.RegistrationResponse = Blob(base::Bytes{0xA1, 0x01, 0x02});
  vaultEnrollmentState route = Plain();
  route.State = std::string(kStatePrimaryEndpointWaiting);
  route.RouteSet = Blob(base::AsBytes("route set"));
  route.RouteSetSHA256 = Blob(Filled<32>(0x15));
  route.EnrollmentContext = Blob(base::AsBytes("context"));
  route.PreparedBinding = Blob(base::AsBytes("binding"));
  route.ArtifactAuthority = Blob(base::AsBytes("authority"));
  route.WaitingObservation = Blob(base::AsBytes("waiting"));
  const std::pair<const char*, const vaultEnrollmentState*> cases[] = {
      {"state_plain", &plain}, {"state_answered", &answered}, {"state_route", &route}};
  for (const auto& [name, value] : cases) {
    auto encoded = cspwire::Marshal(*value);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(Hex(*encoded), want[name]) << name;
    vaultEnrollmentState back;
    ASSERT_FALSE(cspwire::UnmarshalExact(*encoded, back)) << name;
    EXPECT_EQ(back.HasRouteSet(), value == &route);
  }
  // A byte string that holds nothing written as an empty string, not null,
  // does not decode exactly.
  auto encoded = ASSERT_VALUE(cspwire::Marshal(plain));
  const auto at = std::ranges::search(encoded, base::Bytes{0x0C, 0xF6}).begin();
  ASSERT_NE(at, encoded.end());
  *(at + 1) = 0x40;
  vaultEnrollmentState back;
  EXPECT_TRUE(cspwire::UnmarshalExact(encoded, back));
}

TEST(EnrollmentRecords, ChannelSlotLayoutKnownAnswer) {
  auto want = Answers();
  auto bytes = [](std::size_t n, std::uint8_t b) { return base::NullableBytes(base::Bytes(n, b)); };
  vaultChannelSlot slot;
  slot.Domain = "QS channel slot state v1";
  slot.LoginHandle = bytes(32, 0x4C);
  slot.AttachmentID = bytes(32, 0x11);
  slot.ChannelSlotID = bytes(32, 0x51);
  slot.ChannelGeneration = 5;
  slot.BootGeneration = bytes(16, 0x22);
  slot.TranscriptHash = bytes(64, 0x7A);
  slot.ConsentRecordHash = bytes(32, 0xC0);
  slot.EffectiveGrantDigest = bytes(32, 0x9D);
  slot.LoginIntentID = bytes(32, 0x1A);
  slot.LoginOfferID = bytes(32, 0x2B);
  slot.CommittedAtMS = 1767225600123;
  auto encoded = cspwire::Marshal(slot);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(Hex(*encoded), want["channel_slot"]);
  vaultChannelSlot back;
  ASSERT_FALSE(cspwire::UnmarshalExact(*encoded, back));
  EXPECT_EQ(back.LoginOfferID, slot.LoginOfferID);
  EXPECT_EQ(back.CommittedAtMS, slot.CommittedAtMS);
}

}  // namespace
}  // namespace cspsupervisor
