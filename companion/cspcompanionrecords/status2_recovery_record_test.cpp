#include "companion/cspcompanionrecords/status2_recovery_record.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "companion/cspcompanionrecords/status2_recovery_testing.h"
#include "testkit/error_assert.h"
#include "testkit/freedmemory/freed_memory.h"
#include "testkit/python_peer.h"

namespace cspcompanionrecords {
namespace {

using namespace status2_testing;

base::Bytes Encoded(const status2RecoveryRecord& r) {
  auto body = encodeStatus2Recovery(r);
  if (!body) {
    ADD_FAILURE() << body.error();
    return {};
  }
  return base::Bytes(body->view().begin(), body->view().end());
}

TEST(Status2RecoveryRecord, RoundTripsByteForByteWithAbsentFieldsAsNull) {
  for (const status2RecoveryRecord& r :
       {RecordAt(kStageReleasePrepared), RecordAt(kStageEndpointWaiting),
        RecordAt(kStageReconciliationPublished),
        RecordAt(kStageInterruptedTerminal, 1, kStageEndpointWaiting)}) {
    SCOPED_TRACE(r.Stage + " " + r.InterruptedStage);
    ASSERT_FALSE(r.validate());
    const base::Bytes body = Encoded(r);
    status2RecoveryRecord back;
    ASSERT_FALSE(decodeStatus2Recovery(body, back));
    EXPECT_EQ(back, r);
    EXPECT_EQ(back.WaitingObservation.IsNull(), r.WaitingObservation.IsNull());
    EXPECT_EQ(back.Reconciliation.IsNull(), r.Reconciliation.IsNull());
    EXPECT_EQ(Encoded(back), body);
  }
}

// cbor2 and hashlib, not our codec, read the stored form and derive the
// identifier.
TEST(Status2RecoveryRecord, AnIndependentReaderSeesKeysOneToElevenNullsAndTheIdentifier) {
  TESTKIT_REQUIRE_PYTHON3("cbor2");
  const std::string script = std::string(QS_SOURCE_ROOT) +
                             "/companion/cspcompanionrecords/testdata/status2_recovery_record.py";
  struct Case {
    status2RecoveryRecord record;
    std::string keys;
    std::string key7, key9, key12;
  };
  const Case cases[] = {
      {RecordAt(kStageReleasePrepared, 3), "1,2,3,4,5,6,7,8,9,10,11", "null", "null", ""},
      {RecordAt(kStageReconciliationPublished, 4), "1,2,3,4,5,6,7,8,9,10,11", "bytes:24",
       "bytes:64", ""},
      {RecordAt(kStageInterruptedTerminal, 5, kStageEndpointWaiting), "1,2,3,4,5,6,7,8,9,10,11,12",
       "bytes:24", "null", "text:endpoint_waiting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.Stage);
    const base::Bytes body = Encoded(c.record);
    auto lines = testkit::RunPythonLines(script + " " + base::ToHex(body) + " " +
                                         base::ToHex(c.record.AttachmentID));
    EXPECT_EQ(lines["exit"], "0");
    EXPECT_EQ(lines["keys"], c.keys);
    EXPECT_EQ(lines["key1"], "text:QS");  // the first word of the label
    EXPECT_EQ(lines["key2"], "uint:1");
    EXPECT_EQ(lines["key3"], "bytes:32");
    EXPECT_EQ(lines["key5"], "text:" + c.record.Stage);
    EXPECT_EQ(lines["key7"], c.key7);
    EXPECT_EQ(lines["key9"], c.key9);
    EXPECT_EQ(lines["key10"], "uint:" + std::to_string(kCreatedMS));
    EXPECT_EQ(lines.count("key12") ? lines["key12"] : "", c.key12);
    EXPECT_EQ(lines["canonical"], "yes");
    EXPECT_EQ(lines["attachment_matches"], "yes");
    auto attachment = attachsupervisor::AttachmentID::FromBytes(c.record.AttachmentID);
    ASSERT_TRUE(attachment);
    EXPECT_EQ(lines["record_id"], base::ToHex(status2RecoveryRecordID(*attachment)));
  }
}

TEST(Status2RecoveryRecord, ExactDecodingRefusesUnknownKeysTrailingDataAndOtherEncodings) {
  const base::Bytes body = Encoded(RecordAt(kStageReleasePrepared));
  ASSERT_EQ(body[0], 0xAB);   // a map of 11 pairs
  ASSERT_EQ(body[43], 0x02);  // key 2 after the 39-byte label
  ASSERT_EQ(body[44], 0x01);
  auto withPair = [&](std::initializer_list<std::uint8_t> pair) {
    base::Bytes b = body;
    b[0] = 0xAC;
    b.insert(b.end(), pair);
    return b;
  };
  base::Bytes longVersion = body;
  longVersion[44] = 0x18;  // 1 as a one-byte argument: not the shortest form
  longVersion.insert(longVersion.begin() + 45, 0x01);
  base::Bytes trailing = body;
  trailing.push_back(0x00);
  const std::vector<std::pair<std::string, base::Bytes>> refused = {
      {"unknown key 13", withPair({0x0D, 0x00})},
      {"key 12 present but empty", withPair({0x0C, 0x60})},
      {"trailing data", trailing},
      {"a longer integer form", longVersion},
      {"empty", {}},
  };
  for (const auto& [name, bytes] : refused) {
    SCOPED_TRACE(name);
    status2RecoveryRecord out;
    EXPECT_TRUE(decodeStatus2Recovery(bytes, out));
    EXPECT_EQ(out, status2RecoveryRecord{});  // wiped and cleared
  }
}

TEST(Status2RecoveryRecord, ValidationNamesTheFirstRuleThatFails) {
  using R = status2RecoveryRecord;
  auto at = [](std::string_view stage, auto change) {
    R r = RecordAt(stage);
    change(r);
    return r;
  };
  struct Case {
    std::string name;
    R record;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"release_prepared", RecordAt(kStageReleasePrepared), {}},
      {"endpoint_waiting", RecordAt(kStageEndpointWaiting), {}},
      {"reconciliation_published", RecordAt(kStageReconciliationPublished), {}},
      {"terminal after each live stage",
       RecordAt(kStageInterruptedTerminal, 1, kStageReconciliationPublished),
       {}},
      {"wrong domain", at(kStageReleasePrepared, [](R& r) { r.Domain += " "; }),
       ErrStatus2RecoveryState},
      {"version 2", at(kStageReleasePrepared, [](R& r) { r.Version = 2; }),
       ErrStatus2RecoveryState},
      {"attachment of 31 bytes",
       at(kStageReleasePrepared, [](R& r) { r.AttachmentID = Filled(31, 1); }),
       ErrStatus2RecoveryState},
      {"all-zero route set",
       at(kStageReleasePrepared, [](R& r) { r.RouteSetSHA256 = Filled(32, 0); }),
       ErrStatus2RecoveryState},
      {"Core 1024 bytes", at(kStageReleasePrepared, [](R& r) { r.Core = Filled(1024, 7); }), {}},
      {"Core 1025 bytes", at(kStageReleasePrepared, [](R& r) { r.Core = Filled(1025, 7); }),
       ErrStatus2RecoveryState},
      {"Core absent", at(kStageReleasePrepared, [](R& r) { r.Core.reset(); }),
       ErrStatus2RecoveryState},
      {"CreatedAtMS 0", at(kStageReleasePrepared, [](R& r) { r.CreatedAtMS = 0; }),
       ErrStatus2RecoveryState},
      {"updated before created",
       at(kStageReleasePrepared, [](R& r) { r.UpdatedAtMS = r.CreatedAtMS - 1; }),
       ErrStatus2RecoveryState},
      {"terminal without InterruptedStage",
       at(kStageInterruptedTerminal, [](R& r) { r.InterruptedStage.clear(); }),
       ErrStatus2InterruptedTerminalState},
      {"terminal after terminal",
       at(kStageInterruptedTerminal,
          [](R& r) { r.InterruptedStage = std::string(kStageInterruptedTerminal); }),
       ErrStatus2InterruptedTerminalState},
      {"release_prepared with InterruptedStage",
       at(kStageReleasePrepared,
          [](R& r) { r.InterruptedStage = std::string(kStageEndpointWaiting); }),
       ErrStatus2StageHistory},
      {"release_prepared with an observation",
       at(kStageReleasePrepared, [](R& r) { r.WaitingObservation = Filled(1, 1); }),
       ErrStatus2ReleasePreparationState},
      {"release_prepared with a reconciliation",
       at(kStageReleasePrepared, [](R& r) { r.Reconciliation = Filled(1, 1); }),
       ErrStatus2ReleasePreparationState},
      {"endpoint_waiting without an observation",
       at(kStageEndpointWaiting, [](R& r) { r.WaitingObservation.reset(); }),
       ErrStatus2EndpointWaitingState},
      {"endpoint_waiting with a release",
       at(kStageEndpointWaiting, [](R& r) { r.RetryRelease = Filled(1, 1); }),
       ErrStatus2EndpointWaitingState},
      {"observation 1025 bytes",
       at(kStageEndpointWaiting, [](R& r) { r.WaitingObservation = Filled(1025, 1); }),
       ErrStatus2EndpointWaitingState},
      {"reconciliation_published without a release",
       at(kStageReconciliationPublished, [](R& r) { r.RetryRelease.reset(); }),
       ErrStatus2ReconciliationState},
      {"reconciliation_published without an observation",
       at(kStageReconciliationPublished, [](R& r) { r.WaitingObservation.reset(); }),
       ErrStatus2ReconciliationState},
      {"reconciliation_published without a reconciliation",
       at(kStageReconciliationPublished, [](R& r) { r.Reconciliation.reset(); }),
       ErrStatus2ReconciliationState},
      {"endpoint_waiting with a reconciliation",
       at(kStageEndpointWaiting, [](R& r) { r.Reconciliation = Filled(1, 1); }),
       ErrStatus2EndpointWaitingState},
      {"release 3073 bytes",
       at(kStageReconciliationPublished, [](R& r) { r.RetryRelease = Filled(3073, 1); }),
       ErrStatus2ReconciliationState},
      {"Reconciliation 10240 bytes",
       at(kStageReconciliationPublished, [](R& r) { r.Reconciliation = Filled(10240, 1); }),
       {}},
      {"Reconciliation 10241 bytes",
       at(kStageReconciliationPublished, [](R& r) { r.Reconciliation = Filled(10241, 1); }),
       ErrStatus2ReconciliationState},
      {"terminal follows its former stage",
       at(kStageInterruptedTerminal, [](R& r) { r.WaitingObservation = Filled(1, 1); }),
       ErrStatus2ReleasePreparationState},
      {"unknown stage", at(kStageReleasePrepared, [](R& r) { r.Stage = "paused"; }),
       ErrStatus2RecoveryStage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want)
      EXPECT_ERROR(c.record.validate(), c.want);
    else
      EXPECT_FALSE(c.record.validate()) << c.record.validate();
  }
}

TEST(Status2RecoveryRecord, PrintsItsStageOnly) {
  std::ostringstream os;
  PrintTo(RecordAt(kStageReconciliationPublished), &os);
  EXPECT_EQ(os.str(), "status-2 recovery record reconciliation_published [redacted]");
}

TEST(Status2RecoveryRecord, WipeZeroesEveryByteFieldBeforeTheRecordIsCleared) {
  const base::Bytes marker = Filled(32, 0x3C);
  status2RecoveryRecord r = RecordAt(kStageReconciliationPublished);
  r.AttachmentID = marker;
  r.RouteSetSHA256 = marker;
  for (base::NullableBytes* f :
       {&r.Core, &r.WaitingObservation, &r.RetryRelease, &r.Reconciliation})
    *f = marker;
  testkit::FreedMemoryWatch watch(marker);
  wipeStatus2Recovery(r);
  watch.Stop();
  EXPECT_EQ(watch.Unwiped(), 0u);
  EXPECT_EQ(r, status2RecoveryRecord{});
}

}  // namespace
}  // namespace cspcompanionrecords
