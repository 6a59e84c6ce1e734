// The clean-up intent and audit records: known answers computed by
// testdata/reconcile_records.py (hashlib and cbor2) from the layouts' text,
// and the strict decoder's bounds.
#include <gtest/gtest.h>

#include <map>

#include "base/hash.h"
#include "companion/cspsupervisor/credential_graph.h"
#include "companion/cspsupervisor/reconcile_errors.h"
#include "companion/cspsupervisor/reconcile_records.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "testkit/error_assert.h"
#include "testkit/named_values.h"

namespace cspsupervisor {
namespace {

using testing_util::Filled;

std::map<std::string, std::string> Answers() {
  auto out = testkit::ReadNamedValues(std::string(QS_SOURCE_ROOT) +
                                      "/companion/cspsupervisor/testdata/reconcile_records.txt");
  EXPECT_FALSE(out.empty());
  return out;
}

const ReconcileID kRequest = Filled<32>(0x5A);
const base::WallTime kNow = base::WallTime::FromUnixMillis(1750000000123);

cspvault::LoadedRecord Loaded(std::string_view purpose) {
  cspvault::LoadedRecord r;
  r.AAD.Purpose = cspvault::Purpose(purpose);
  return r;
}

// An intent record with `attachments` and `tombstones` ascending entries.
preparedReconciliationCleanupRecord Intent(std::size_t attachments, std::size_t tombstones) {
  preparedReconciliationCleanupRecord r;
  r.Domain = std::string(kReconciliationCleanupKind.Domain);
  r.RequestSHA256 = base::NullableBytes(base::ByteView(kRequest));
  r.CreatedAtMS = 1;
  for (std::size_t i = 0; i < attachments; ++i) {
    auto a = Filled<32>(0x01);
    a[31] = static_cast<std::uint8_t>(i + 1);
    r.Attachments.push_back(base::NullableBytes(base::ByteView(a)));
  }
  for (std::size_t i = 0; i < tombstones; ++i) {
    auto id = Filled<32>(0x02);
    id[30] = static_cast<std::uint8_t>(i >> 8);
    id[31] = static_cast<std::uint8_t>(i);
    r.Tombstones.push_back({base::NullableBytes(base::ByteView(id)), "consent_record"});
  }
  return r;
}

base::Result<PreparedReconciliationCleanup> Decode(const preparedReconciliationCleanupRecord& r) {
  return decodePreparedReconciliationCleanup(ASSERT_VALUE(cspwire::Marshal(r)), Filled<32>(0x99));
}

TEST(ReconcileRecords, KnownAnswers) {
  auto answers = Answers();
  EXPECT_EQ(base::ToHex(preparedReconciliationCleanupID(kRequest)), answers["intent_id"]);
  EXPECT_EQ(base::ToHex(preparedReconciliationAuditID(kRequest)), answers["audit_id"]);

  std::map<cspvault::RecordID, cspvault::LoadedRecord> deletions;
  deletions.emplace(Filled<32>(0x04), Loaded("audit_log"));
  deletions.emplace(Filled<32>(0x03), Loaded("consent_record"));
  auto made = makePreparedReconciliationCleanup({Filled<32>(0x02), Filled<32>(0x01)}, deletions,
                                                kNow, kRequest);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(base::ToHex(made->Encoded), answers["intent"]);
  EXPECT_EQ(made->Value.IntentID, preparedReconciliationCleanupID(kRequest));
  EXPECT_EQ(made->Value.Attachments,
            (std::vector<ReconcileID>{Filled<32>(0x01), Filled<32>(0x02)}));
  ASSERT_EQ(made->Value.Tombstones.size(), 2u);
  EXPECT_EQ(made->Value.Tombstones[0].RecordID, Filled<32>(0x03));
  for (const auto& t : made->Value.Tombstones)
    EXPECT_EQ(t.RetentionDeadline, base::WallTime::FromUnixMillis(1000));

  // Decoding gives the maker's value back.
  auto decoded = decodePreparedReconciliationCleanup(made->Encoded, made->Value.IntentID);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->Attachments, made->Value.Attachments);
  ASSERT_EQ(decoded->Tombstones.size(), 2u);
  EXPECT_EQ(decoded->Tombstones[1].Purpose.text(), "audit_log");
  EXPECT_EQ(decoded->Tombstones[1].RetentionDeadline, base::WallTime::FromUnixMillis(1000));

  // All candidates active: no attachment (null) and no tombstone (left out).
  auto empty = makePreparedReconciliationCleanup({}, {}, kNow, kRequest);
  ASSERT_TRUE(empty);
  EXPECT_EQ(base::ToHex(empty->Encoded), answers["intent_empty"]);

  cspreconcile::Outcome a, b;
  a.CandidateDigest = base::NullableBytes(base::Bytes(32, 0x0C));
  a.State = "DEFINITELY_NOT_APPLIED";
  b.CandidateDigest = base::NullableBytes(base::Bytes(32, 0x0D));
  b.State = "ACTIVE_COMMITTED";
  const std::vector<cspreconcile::Outcome> outcomes{a, b};
  auto audit = makePreparedReconciliationAudit(base::ToBytes(std::string_view("before")),
                                               base::ToBytes(std::string_view("after")), 3,
                                               kRequest, outcomes, kNow);
  ASSERT_TRUE(audit);
  EXPECT_EQ(base::ToHex(audit->Encoded), answers["audit"]);
  EXPECT_EQ(audit->ID, preparedReconciliationAuditID(kRequest));
}

TEST(ReconcileRecords, DecoderBounds) {
  EXPECT_TRUE(Decode(Intent(16, 112)));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(Decode(Intent(17, 0))), ErrCleanupRejected));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(Decode(Intent(0, 113))), ErrCleanupRejected));

  struct Case {
    const char* name;
    std::function<void(preparedReconciliationCleanupRecord&)> change;
    base::Error want;
  } cases[] = {
      {"domain", [](auto& r) { r.Domain = "QS prepared reconciliation cleanup v2"; },
       ErrCleanupRejected},
      {"zero request", [](auto& r) { r.RequestSHA256 = base::NullableBytes(base::Bytes(32)); },
       ErrCleanupRejected},
      {"zero time", [](auto& r) { r.CreatedAtMS = 0; }, ErrCleanupRejected},
      {"equal attachments", [](auto& r) { r.Attachments[1] = r.Attachments[0]; },
       ErrCleanupAttachment},
      {"descending attachments", [](auto& r) { std::swap(r.Attachments[0], r.Attachments[1]); },
       ErrCleanupAttachment},
      {"zero attachment", [](auto& r) { r.Attachments[0] = base::NullableBytes(base::Bytes(32)); },
       ErrCleanupAttachment},
      {"short attachment",
       [](auto& r) { r.Attachments[0] = base::NullableBytes(base::Bytes(31, 1)); },
       ErrCleanupAttachment},
      {"manifest purpose", [](auto& r) { r.Tombstones[0].Purpose = "vault_manifest"; },
       ErrCleanupTombstone},
      {"header check purpose", [](auto& r) { r.Tombstones[0].Purpose = "vault_header_check"; },
       ErrCleanupTombstone},
      {"unknown purpose", [](auto& r) { r.Tombstones[0].Purpose = "scratch"; },
       ErrCleanupTombstone},
      {"equal tombstones", [](auto& r) { r.Tombstones[1] = r.Tombstones[0]; }, ErrCleanupTombstone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    preparedReconciliationCleanupRecord r = Intent(2, 2);
    c.change(r);
    auto decoded = Decode(r);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(base::Is(decoded.error(), c.want)) << decoded.error();
  }
  // Not the exact encoding: an empty attachment list as an array, not null.
  base::Bytes bytes = ASSERT_VALUE(cspwire::Marshal(Intent(0, 0)));
  const auto null = std::ranges::find(bytes, std::uint8_t{0xF6});
  ASSERT_NE(null, bytes.end());
  *null = 0x80;
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(decodePreparedReconciliationCleanup(bytes, Filled<32>(0x99))),
               ErrCleanupRejected));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(decodePreparedReconciliationCleanup(
                           ASSERT_VALUE(cspwire::Marshal(Intent(1, 1))), ReconcileID{})),
                       ErrCleanupRejected));

  // The maker refuses what the decoder would.
  std::map<cspvault::RecordID, cspvault::LoadedRecord> deletions;
  deletions.emplace(Filled<32>(0x03), Loaded("vault_manifest"));
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(makePreparedReconciliationCleanup({}, deletions, kNow, kRequest)),
               ErrCleanupTombstone));
}

}  // namespace
}  // namespace cspsupervisor
