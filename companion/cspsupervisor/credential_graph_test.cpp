// The credential head routines over a real vault.
#include "companion/cspsupervisor/credential_graph.h"

#include <gtest/gtest.h>

#include "companion/cspsupervisor/enrollment_testing.h"
#include "testkit/error_assert.h"

namespace cspsupervisor {
namespace {

using cspcredentialhead::Graph;
using cspcredentialhead::Head;
using testing_util::Filled;
using testing_util::SampleGraph;

constexpr std::string_view kRealm = "example.test";
const auto kAgent = Filled<32>(0xA1);
const auto kCompanion = Filled<32>(0xC1);

base::NullableBytes N(base::ByteView b) { return base::NullableBytes(b); }

class CredentialGraphTest : public testing_util::VaultTest {
 protected:
  base::Error StoreHead(const Head& head, std::uint64_t schema = 1) {
    return RawPut(companionHeadID(kRealm, kAgent, kCompanion), "credential_head", schema,
                  ASSERT_VALUE(cspcredentialhead::Encode(head)));
  }
  base::Result<cspvault::Expectation> Open(std::uint64_t generation) {
    return requireUncommittedCredentialGeneration(store, kRealm, kAgent, kCompanion, generation);
  }
};

TEST_F(CredentialGraphTest, OpenGenerationsFollowTheHead) {
  auto fresh = loadCompanionCredentialHead(store, kRealm, kAgent, kCompanion);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->Exists);
  EXPECT_EQ(fresh->Head.Domain, "QS credential head v1");
  auto expect = Open(1);
  ASSERT_TRUE(expect);
  EXPECT_FALSE(expect->Exists);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(Open(2)), ErrGenerationNotOpen));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(Open(0)), ErrGenerationNotOpen));

  Head head = Head::New(kRealm, kAgent, kCompanion);
  head.ClosedThroughGeneration = 5;
  ASSERT_FALSE(StoreHead(head));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(Open(5)), ErrGenerationNotOpen));
  auto six = Open(6);
  ASSERT_TRUE(six);
  EXPECT_TRUE(six->Exists);
  EXPECT_NE(six->RecordGeneration, 0u);

  head.Pending = SampleGraph(6, 0x10);
  head.Pending.ChannelSlotID = {};
  ASSERT_FALSE(StoreHead(head));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(Open(6)), ErrGenerationNotOpen));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(Open(7)), ErrGenerationNotOpen));
}

TEST_F(CredentialGraphTest, ForeignHeadsAreRejected) {
  Head head = Head::New(kRealm, kAgent, kCompanion);
  ASSERT_FALSE(StoreHead(head, 2));
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(loadCompanionCredentialHead(store, kRealm, kAgent, kCompanion)),
               ErrCredentialHeadRejected));
  // Another pairing's head under this pairing's identifier.
  Head other = Head::New(kRealm, Filled<32>(0xA2), kCompanion);
  ASSERT_FALSE(RawPut(companionHeadID("other.test", kAgent, kCompanion), "credential_head", 1,
                      ASSERT_VALUE(cspcredentialhead::Encode(other))));
  EXPECT_TRUE(base::Is(
      testkit::ErrorOf(loadCompanionCredentialHead(store, "other.test", kAgent, kCompanion)),
      ErrCredentialHeadRejected));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(Open(1)), ErrGenerationNotOpen));
}

TEST_F(CredentialGraphTest, GraphRecordsAndComparison) {
  EXPECT_TRUE(companionGraphRecords(Graph{}).empty());
  Graph active = SampleGraph(3, 0x20);
  auto all = companionGraphRecords(active);
  ASSERT_EQ(all.size(), 7u);
  const char* purposes[] = {"opaque_registration_record",
                            "opaque_binding_record",
                            "authorized_receipt",
                            "attachment_state",
                            "consent_record",
                            "channel_slot_state",
                            "audit_log"};
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].Purpose.text(), purposes[i]);
    EXPECT_EQ(all[i].RetentionDeadline, base::WallTime::FromUnixMillis(1000));
  }
  EXPECT_EQ(all[5].RecordID, RecordIDOf(kChannelSlotKind, {active.ChannelSlotID}));

  cspenroll::OpaqueBindingRecord record;
  record.CredentialGeneration = 2;
  record.CredentialIdentifier = N(Filled<32>(1));
  record.LoginHandle = N(Filled<32>(2));
  record.EnrollmentID = N(Filled<32>(3));
  record.BootGeneration = N(Filled<16>(4));
  Graph pending =
      companionPendingGraph(Filled<32>(5), record, Filled<32>(6), Filled<32>(7), Filled<32>(0));
  EXPECT_TRUE(pending.AuditRecordID.empty());
  EXPECT_EQ(companionGraphRecords(pending).size(), 5u);
  EXPECT_EQ(base::ToBytes(pending.AttachmentStateID.view()),
            base::ToBytes(RecordIDOf(kEnrollmentStateKind, {Filled<32>(6), Filled<16>(4)})));

  Graph slotOnly = active;
  slotOnly.ChannelSlotID = N(Filled<32>(0x99));
  EXPECT_TRUE(sameCredentialGraph(active, SampleGraph(3, 0x20)));
  EXPECT_FALSE(sameCredentialGraph(active, slotOnly));
}

TEST_F(CredentialGraphTest, RetainKeepsOnlyRecordsOfTheirPurpose) {
  Graph g = SampleGraph(1, 0x30);
  // The consent name points at an audit record; the slot record is missing.
  ASSERT_FALSE(RawPut(testing_util::Filled<32>(0x35), "audit_log", 1, base::AsBytes("x")));
  ASSERT_FALSE(RawPut(testing_util::Filled<32>(0x36), "audit_log", 1, base::AsBytes("y")));
  retainExistingCompanionGraphRecords(store, g);
  EXPECT_TRUE(g.ConsentRecordID.empty());
  EXPECT_TRUE(g.ChannelSlotID.empty());
  EXPECT_EQ(g.AuditRecordID.size(), 32u);
  EXPECT_TRUE(g.RegistrationRecordID.empty());

  // A vault that no longer answers says nothing about absence: nothing is cleared.
  Graph unread = SampleGraph(1, 0x30);
  ASSERT_FALSE(store.Close());
  retainExistingCompanionGraphRecords(store, unread);
  EXPECT_TRUE(sameCredentialGraph(unread, SampleGraph(1, 0x30)));
}

TEST_F(CredentialGraphTest, AuditSearchPassesOverOtherAuditLayouts) {
  const auto attachment = Filled<32>(0x11);
  const auto hash = Filled<32>(0x22);
  ConsentAudit audit{attachment, "authorized", "", base::WallTime::FromUnixMillis(1750000000000)};
  auto none = findCredentialAuditID(store, attachment, hash);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, cspvault::RecordID{});

  auto encoded = ASSERT_VALUE(encodeVaultAudit(audit, hash));
  ASSERT_FALSE(RawPut(encoded.ID, "audit_log", 1, encoded.Plaintext.view()));
  // A reconciliation audit and a catalog audit of their own layouts.
  const base::Bytes mapHead = {0xA2, 0x01, 0x78, 0x23}, secondEntry = {0x02, 0x01};
  const base::Bytes recon =
      base::Concat({mapHead, base::AsBytes("QS prepared reconciliation audit v1"), secondEntry});
  ASSERT_FALSE(RawPut(Filled<32>(0x01), "audit_log", 1, recon));
  ASSERT_FALSE(RawPut(Filled<32>(0x02), "audit_log", 3, base::Bytes{0xA1, 0x01, 0x05}));
  auto found = findCredentialAuditID(store, attachment, hash);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, encoded.ID);

  // A record that claims the consent audit domain must decode exactly.
  const base::Bytes textHead = {0xA1, 0x01, 0x73};
  const base::Bytes broken = base::Concat({textHead, base::AsBytes("QS consent audit v1")});
  ASSERT_FALSE(RawPut(Filled<32>(0x03), "audit_log", 1, broken));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(findCredentialAuditID(store, attachment, hash)),
                       ErrCredentialAuditRejected));
  ASSERT_FALSE(RawDelete(Filled<32>(0x03)));

  // A second matching consent audit (another moment, same attachment and hash).
  ConsentAudit later = audit;
  later.At = base::WallTime::FromUnixMillis(1750000000001);
  auto second = ASSERT_VALUE(encodeVaultAudit(later, hash));
  ASSERT_FALSE(RawPut(second.ID, "audit_log", 1, second.Plaintext.view()));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(findCredentialAuditID(store, attachment, hash)),
                       ErrDuplicateCredentialAudit));

  ASSERT_FALSE(store.Close());
  EXPECT_TRUE(base::Is(testkit::ErrorOf(findCredentialAuditID(store, attachment, hash)),
                       ErrCredentialAuditUnavailable));
}

TEST(CredentialTransaction, Deduplication) {
  const cspvault::RecordID a = Filled<32>(1), b = Filled<32>(2);
  cspvault::Transaction tx;
  tx.Deletes = {a, b, a};
  tx.Expectations = {{a, true, 3, Filled<32>(9)}, {b, false, 0, {}}, {a, true, 3, Filled<32>(9)}};
  ASSERT_FALSE(deduplicateCredentialTransaction(tx));
  EXPECT_EQ(tx.Deletes, (std::vector<cspvault::RecordID>{a, b}));
  ASSERT_EQ(tx.Expectations.size(), 2u);
  EXPECT_EQ(tx.Expectations[0].RecordID, a);

  tx.Expectations.push_back({a, true, 4, Filled<32>(9)});
  EXPECT_TRUE(base::Is(deduplicateCredentialTransaction(tx), ErrCredentialTransactionExpectation));
}

}  // namespace
}  // namespace cspsupervisor
