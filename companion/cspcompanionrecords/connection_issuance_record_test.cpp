#include "companion/cspcompanionrecords/connection_issuance_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/bytes.h"
#include "companion/cspcompanionrecords/connection_issuance_testing.h"
#include "testkit/error_assert.h"
#include "testkit/python_peer.h"

namespace cspcompanionrecords {
namespace {

using namespace issuancetesting;
namespace cci = cspconnectioninfo;

class IssuanceRecordTest : public ::testing::Test {
 protected:
  IssuanceFactory factory;
  cci::IssuanceSnapshot projection = factory.Project(0x11, 0x22);
  connectionIssuanceRecord active = ActiveRecord(projection, BootID(0xB1));
};

TEST_F(IssuanceRecordTest, RoundTripsByteForByteInEveryState) {
  connectionIssuanceRecord terminal = terminalIssuance(AtMS(kIssuedMS + 5), "relay_opened", active);
  for (const auto& r : {active, InState(active, kIssuanceStatePaired),
                        InState(active, kIssuanceStateStopConflict), terminal}) {
    ASSERT_FALSE(validateIssuanceRecord(r)) << r.State;
    const base::Bytes encoded = ASSERT_VALUE(cspwire::Marshal(r));
    connectionIssuanceRecord back;
    ASSERT_FALSE(cspwire::UnmarshalExact(encoded, back));
    EXPECT_EQ(back, r);
    EXPECT_EQ(ASSERT_VALUE(cspwire::Marshal(back)), encoded);
  }
}

TEST_F(IssuanceRecordTest, OutsideDecoderSeesEveryKeyAndNullForUnsetBytes) {
  TESTKIT_REQUIRE_PYTHON3("cbor2");
  const auto terminal = terminalIssuance(AtMS(kIssuedMS + 5), "relay_opened", active);
  const std::string script = std::string(QS_SOURCE_ROOT) +
                             "/companion/cspcompanionrecords/testdata/issuance_record_keys.py";
  auto lines =
      testkit::RunPythonLines(script + " " + base::ToHex(ASSERT_VALUE(cspwire::Marshal(terminal))));
  EXPECT_EQ(lines["exit"], "0");
  EXPECT_EQ(lines["keys"], "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22");
  EXPECT_EQ(lines["nulls"], "13");  // the owner's boot id, cleared when terminal
  EXPECT_EQ(lines["authority_keys"], "1,2,3,4,5,6,7,8,9,10,11,12,13,14");
  EXPECT_EQ(lines["authority_nulls"], "-");
  EXPECT_EQ(lines["stop_keys"], "1,2,3,4,5,6,7,8");
  EXPECT_EQ(lines["stop_nulls"], "2,3,4,5");
  EXPECT_EQ(lines["paired_keys"], "1,2,3,4,5,6");
  EXPECT_EQ(lines["paired_nulls"], "1,2,3,4");
  EXPECT_EQ(lines["domain"], "QS_Companion_phone-free_connection_issuance_v1");
  EXPECT_EQ(lines["state"], "terminal");
  EXPECT_EQ(lines["reason"], "'relay_opened'");
}

TEST_F(IssuanceRecordTest, RecordIDIsTheLabelDigest) {
  EXPECT_EQ(base::ToHex(issuanceRecordID()),
            base::ToHex(base::crypto::Sha256(base::AsBytes(kIssuanceRecordLabel))));
  EXPECT_EQ(kIssuanceRecordLabel.size(), 53u);
  EXPECT_EQ(kIssuanceDomain.size(), 46u);
}

// The Part's edge cases, each a change of a valid record and what each check
// then says.
TEST_F(IssuanceRecordTest, ValidationTable) {
  using Mutation = std::function<void(connectionIssuanceRecord&)>;
  const auto terminal = [](connectionIssuanceRecord& r) {
    r = terminalIssuance(AtMS(r.GreatestSeenWallMS + 1), "relay_opened", r);
  };
  const auto noncanonical = [](connectionIssuanceRecord& r) {
    // Version 1 written as a two-byte integer (0x18 0x01).
    base::Bytes b(r.Stop.RequestBytes.begin(), r.Stop.RequestBytes.end());
    const auto at = std::ranges::search(b, base::Bytes{0x02, 0x01});
    ASSERT_FALSE(at.empty());
    b.insert(b.begin() + (at.begin() - b.begin()) + 1, 0x18);
    r.Stop.RequestBytes = b;
    const auto d = base::crypto::Sha256(b);
    r.Stop.RequestSHA256 = base::NullableBytes(base::ByteView(d.data(), d.size()));
  };
  const auto otherAudience = [](connectionIssuanceRecord& r) {
    canonicalConnectionIssuanceStopRequest req;
    ASSERT_FALSE(cspwire::UnmarshalExact(r.Stop.RequestBytes, req));
    req.Audience += "x";
    r.Stop.RequestBytes = ASSERT_VALUE(cspwire::Marshal(req));
    const auto d = base::crypto::Sha256(r.Stop.RequestBytes);
    r.Stop.RequestSHA256 = base::NullableBytes(base::ByteView(d.data(), d.size()));
  };
  struct Case {
    std::string name;
    std::string state;  // the fixture's state before the change
    Mutation change;
    base::Error record;  // what validateIssuanceRecord says
    base::Error stop;    // what validateStop says, where the case is about the stop
  };
  const base::Error ok;
  const std::vector<Case> cases = {
      {"lifetime 300000 (the fixture's)", "",
       [](auto& r) { ASSERT_EQ(r.ExpiresAtMS, r.IssuedAtMS + 300000); }, ok, ok},
      {"lifetime 300001", "", [](auto& r) { r.ExpiresAtMS = r.IssuedAtMS + 300001; },
       ErrIssuanceRecord, ok},
      {"envelope 24577 bytes", "",
       [](auto& r) {
         r.EnvelopeBytes = base::Bytes(24577, 0xA0);
         const auto d = base::crypto::Sha256(r.EnvelopeBytes);
         r.EnvelopeSHA256 = base::NullableBytes(base::ByteView(d.data(), d.size()));
       },
       ErrIssuanceRecord, ok},
      {"envelope 24576 bytes pass the shape", "",
       [](auto& r) {
         r.EnvelopeBytes = base::Bytes(24576, 0xA0);
         const auto d = base::crypto::Sha256(r.EnvelopeBytes);
         r.EnvelopeSHA256 = base::NullableBytes(base::ByteView(d.data(), d.size()));
       },
       ErrIssuanceEnvelopeBinding, ok},
      {"route handle equal to the id", "", [](auto& r) { r.RouteHandle = r.ConnectionInfoID; },
       ErrIssuanceRecord, ok},
      {"envelope digest", "", [](auto& r) { r.EnvelopeSHA256 = base::Bytes(32, 0x01); },
       ErrIssuanceRecord, ok},
      {"high-water below issue", "", [](auto& r) { r.GreatestSeenWallMS = r.IssuedAtMS - 1; },
       ErrIssuanceRecord, ok},
      {"channel Production", "", [](auto& r) { r.Authority.ArtifactChannel = "Production"; },
       ErrIssuanceRecord, ok},
      {"another companion binding", "",
       [](auto& r) { r.CompanionBindingSHA256 = base::Bytes(32, 0x5A); },
       ErrIssuanceEnvelopeBinding, ok},
      {"another relay endpoint", "",
       [](auto& r) { r.Authority.RelayEndpointID = base::Bytes(32, 0x5B); },
       ErrIssuanceEnvelopeBinding, ok},
      {"root digest not compared", "",
       [](auto& r) { r.Authority.RootSHA256 = base::Bytes(32, 0x5C); }, ok, ok},
      {"artifact fields not compared", "",
       [](auto& r) {
         r.Authority.ArtifactBuildID = base::Bytes(32, 0x5D);
         r.Authority.ArtifactUpdateSHA = base::Bytes(32, 0x5E);
         r.Authority.ArtifactChannel =
             r.Authority.ArtifactChannel == "test" ? "production" : "test";
       },
       ok, ok},
      {"active with a stop", "", [](auto& r) { r.Stop = StopFor(r); }, ErrActiveIssuance, ok},
      {"active without a deadline", "", [](auto& r) { r.EffectiveContinuousDeadline = 0; },
       ErrActiveIssuance, ok},
      {"active seen past its deadline", "",
       [](auto& r) { r.GreatestSeenContinuous = r.EffectiveContinuousDeadline + 1; },
       ErrActiveIssuance, ok},
      {"paired under another boot", kIssuanceStatePaired.data(),
       [](auto& r) { r.PairedOwner.ProcessBootID = BootID(0xB2); }, ErrPairedIssuance, ok},
      {"paired owner epoch", kIssuanceStatePaired.data(), [](auto& r) { r.OwnerEpoch = 2; },
       ErrPairedIssuance, ok},
      {"unknown state", "", [](auto& r) { r.State = "active"; }, ErrIssuanceState, ok},
      {"terminal reason 64 bytes", "",
       [&](auto& r) {
         terminal(r);
         r.TerminalReason = std::string(64, 'r');
       },
       ok, ok},
      {"terminal reason 65 bytes", "",
       [&](auto& r) {
         terminal(r);
         r.TerminalReason = std::string(65, 'r');
       },
       ErrTerminalIssuance, ok},
      {"terminal reason empty", "",
       [&](auto& r) {
         terminal(r);
         r.TerminalReason.clear();
       },
       ErrTerminalIssuance, ok},
      {"terminal time off the high-water", "",
       [&](auto& r) {
         terminal(r);
         r.TerminalAtMS -= 1;
       },
       ErrTerminalIssuance, ok},
      {"terminal keeping its owner", "",
       [&](auto& r) {
         const auto boot = r.ProcessBootID;
         terminal(r);
         r.ProcessBootID = boot;
       },
       ErrTerminalIssuance, ok},
      {"terminal mixed histories", "",
       [&](auto& r) {
         r.Stop = StopFor(r);
         r.PairedOwner = PairedOwnerFor(r);
         terminal(r);
       },
       ErrTerminalMixedHistories, ok},
      {"terminal stop evidence", "",
       [&](auto& r) {
         r.Stop = StopFor(r);
         r.Stop.Reason.clear();
         terminal(r);
       },
       ErrTerminalStopEvidence, ok},
      {"terminal stop without an upper bound on the whole-state generation", "",
       [&](auto& r) {
         r.Stop = StopFor(r);
         terminal(r);
       },
       ok, ok},
      {"terminal paired evidence", "",
       [&](auto& r) {
         r.PairedOwner = PairedOwnerFor(r);
         r.PairedOwner.AttachmentEpoch = 0;
         terminal(r);
       },
       ErrTerminalPairedEvidence, ok},
      {"terminal paired evidence without a boot id to compare", "",
       [&](auto& r) {
         r.PairedOwner = PairedOwnerFor(r);
         r.PairedOwner.ProcessBootID = BootID(0xB3);
         terminal(r);
       },
       ok, ok},
      {"stop prepared from an earlier revision", kIssuanceStateStopPrepared.data(), [](auto&) {},
       ok, ok},
      {"stop prepared from the current revision", kIssuanceStateStopPrepared.data(),
       [](auto& r) { r.Stop.PreparedFromRevision = r.Revision; }, ErrStoppingIssuance,
       ErrStopState},
      {"stop whole-state generation above 2^63-1", kIssuanceStateStopOutcomeUnknown.data(),
       [](auto& r) { r.Stop.ExpectedWholeStateGeneration = kIssuanceMaxCounter + 1; },
       ErrStoppingIssuance, ErrStopState},
      {"stop request not canonical", kIssuanceStateStopConflict.data(), noncanonical,
       ErrStoppingIssuance, ErrStopBytes},
      {"stop request of another audience", kIssuanceStateStopConflict.data(), otherAudience,
       ErrStoppingIssuance, ErrStopOwnerTuple},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connectionIssuanceRecord r = c.state.empty() ? active : InState(active, c.state);
    c.change(r);
    if (c.record)
      EXPECT_ERROR(validateIssuanceRecord(r), c.record);
    else
      EXPECT_FALSE(validateIssuanceRecord(r));
    if (!r.Stop.empty() && r.State != kIssuanceStateTerminal) {
      if (c.stop)
        EXPECT_ERROR(validateStop(r.Stop, r), c.stop);
      else
        EXPECT_FALSE(validateStop(r.Stop, r));
    }
  }
}

TEST_F(IssuanceRecordTest, AuthorityRules) {
  connectionIssuanceAuthority a = active.Authority;
  EXPECT_FALSE(validateIssuanceAuthority(a));
  for (const auto& change : std::vector<std::function<void(connectionIssuanceAuthority&)>>{
           [](auto& x) { x.ArtifactChannel = "Production"; },
           [](auto& x) { x.Audience = std::string(256, 'a'); },
           [](auto& x) { x.RootEpoch = 0; },
           [](auto& x) { x.BundleSHA256 = base::Bytes(32, 0); },
           [](auto& x) { x.PreferredKeyID = base::Bytes(31, 1); },
       }) {
    connectionIssuanceAuthority b = a;
    change(b);
    EXPECT_ERROR(validateIssuanceAuthority(b), ErrIssuanceAuthority);
  }
}

TEST_F(IssuanceRecordTest, ProjectionChecks) {
  const auto now = AtMS(projection.IssuedAtMS + 10);
  EXPECT_FALSE(validateIssuanceProjection(now, projection));
  EXPECT_ERROR(validateIssuanceProjection(base::WallTime(), projection), ErrIssuanceProjection);
  EXPECT_ERROR(validateIssuanceProjection(AtMS(projection.ExpiresAtMS + 1), projection),
               ErrIssuanceProjection);
  auto longer = projection;
  longer.ExpiresAtMS = longer.IssuedAtMS + 300001;
  EXPECT_ERROR(validateIssuanceProjection(now, longer), ErrIssuanceProjection);
  ASSERT_EQ(projection.ExpiresAtMS, projection.IssuedAtMS + 300000);
  EXPECT_FALSE(validateIssuanceProjection(AtMS(projection.ExpiresAtMS), projection));
  auto other = factory.Project(0x33, 0x44);
  auto mixed = projection;
  mixed.EnvelopeBytes = other.EnvelopeBytes;
  mixed.EnvelopeSHA256 = other.EnvelopeSHA256;
  EXPECT_ERROR(validateIssuanceProjection(now, mixed), ErrIssuanceEnvelope);
}

TEST_F(IssuanceRecordTest, MatchingComparesOnlyThreeAuthorityFields) {
  EXPECT_TRUE(recordMatchesProjection(active, projection));
  auto p = projection;
  p.RootEpoch += 1;
  p.BundleSHA256 = base::Bytes(32, 0x61);
  p.ArtifactChannel = "other";
  EXPECT_TRUE(recordMatchesProjection(active, p));
  for (const auto& change : std::vector<std::function<void(cci::IssuanceSnapshot&)>>{
           [](auto& x) { x.Audience += "x"; },
           [](auto& x) { x.ManifestSHA256 = base::Bytes(32, 0x62); },
           [](auto& x) { x.RelayEndpointID = base::Bytes(32, 0x63); },
           [](auto& x) { x.ExpiresAtMS -= 1; },
           [](auto& x) { x.RouteHandle = base::Bytes(32, 0x64); },
       }) {
    auto q = projection;
    change(q);
    EXPECT_FALSE(recordMatchesProjection(active, q));
  }
}

TEST_F(IssuanceRecordTest, TerminalFormLeavesRevisionToTheCaller) {
  active.GreatestSeenWallMS = kIssuedMS + 50;
  const auto early = terminalIssuance(AtMS(kIssuedMS + 10), "expired_after_restart", active);
  EXPECT_EQ(early.TerminalAtMS, kIssuedMS + 50);
  EXPECT_EQ(early.GreatestSeenWallMS, kIssuedMS + 50);
  EXPECT_EQ(early.Revision, active.Revision);
  EXPECT_TRUE(early.ProcessBootID.IsNull());
  EXPECT_EQ(early.EffectiveContinuousDeadline, 0u);
  EXPECT_EQ(early.GreatestSeenContinuous, 0u);
  const auto late = terminalIssuance(AtMS(kIssuedMS + 90), "relay_opened", active);
  EXPECT_EQ(late.TerminalAtMS, kIssuedMS + 90);
  EXPECT_EQ(late.EnvelopeBytes, active.EnvelopeBytes);
}

TEST_F(IssuanceRecordTest, TimeChecks) {
  active.GreatestSeenWallMS = kIssuedMS + 200000;
  active.ExpiresAtMS = active.IssuedAtMS + 300000;
  EXPECT_FALSE(validateWallHighWater(AtMS(kIssuedMS + 80000), active));  // 120000 below
  EXPECT_ERROR(validateWallHighWater(AtMS(kIssuedMS + 79999), active), ErrIssuanceWallRollback);
  EXPECT_ERROR(validateWallHighWater(base::WallTime(), active), ErrIssuanceWallClock);
  EXPECT_ERROR(validateWallHighWater(base::WallTime::FromUnixMillis(-1), active),
               ErrIssuanceWallClock);

  const auto now = AtMS(kIssuedMS + 200000);
  const auto d = std::int64_t(active.EffectiveContinuousDeadline);
  EXPECT_FALSE(validateCurrentIssuanceTime(now, d, active));
  EXPECT_ERROR(validateCurrentIssuanceTime(now, d + 1, active), ErrIssuanceFreshness);
  EXPECT_ERROR(
      validateCurrentIssuanceTime(now, std::int64_t(active.GreatestSeenContinuous) - 1, active),
      ErrIssuanceFreshness);
  EXPECT_FALSE(validateCurrentIssuanceTime(AtMS(active.ExpiresAtMS), d, active));
  EXPECT_ERROR(validateCurrentIssuanceTime(AtMS(active.ExpiresAtMS + 1), d, active),
               ErrIssuanceFreshness);
  EXPECT_ERROR(validateCurrentIssuanceTime(base::WallTime(), d, active), ErrIssuanceFreshness);
}

}  // namespace
}  // namespace cspcompanionrecords
