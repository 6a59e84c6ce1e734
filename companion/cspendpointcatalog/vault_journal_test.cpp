#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "companion/cspendpointcatalog/vault_testing.h"

namespace cspendpointcatalog {
namespace {

using namespace testing_util;

class JournalTest : public StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    ASSERT_TRUE(stream->Publish("companion", kStateAvailable, kReasonTransportRestored, At(kT0)));
    snapshot = TESTKIT_MUST(stream->Snapshot());
    epoch = confirmationEpoch(attachment, boot);
  }

  void Reserve(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(stream->ReserveConfirmationSequence(At(kT0), snapshot));
  }

  ConfirmationRequest Request(std::uint64_t sequence) {
    ConfirmationRequest r;
    r.AttachmentID = attachment;
    r.BootGeneration = boot;
    r.ChannelSlotID.fill(0x0C);
    r.ChannelGeneration = 1;
    r.CatalogVersion = snapshot.CatalogVersion;
    r.CatalogDigest = snapshot.CatalogDigest;
    r.ConfirmationEpoch = epoch;
    r.ConfirmationSequence = sequence;
    r.ReceiptKeyDigest =
        ConfirmationReceiptKeyDigest(ConfirmationIdempotencyKey(attachment, boot, epoch, sequence));
    r.OperationDigest.fill(0x0D);
    r.MobileDetachReady = true;
    r.CanonicalResult = base::ToBytes("{\"sequence\":" + std::to_string(sequence) + "}");
    r.Now = At(kT0 + 10);
    return r;
  }

  ConfirmationAckRequest Ack(
      std::uint64_t sequence,
      std::function<base::WallTime()> current = [] { return At(kT0 + 20); }) {
    return ConfirmationAckRequest{
        attachment, boot, epoch, sequence, At(kT0 + 20), At(kT0 + 1000), std::move(current)};
  }

  vaultConfirmationJournal Journal() {
    auto loaded = TESTKIT_MUST(loadConfirmationJournal(store, attachment, boot, At(kT0)));
    EXPECT_TRUE(loaded.found);
    return loaded.journal;
  }

  void ConfirmAndFinalize(std::uint64_t sequence) {
    ASSERT_TRUE(stream->Confirm(Request(sequence)));
    ASSERT_FALSE(stream->FinalizeConfirmation(Request(sequence)));
  }

  Snapshot snapshot;
  std::array<std::uint8_t, 32> epoch{};
};

TEST_F(JournalTest, ReservationsCountUpFromOne) {
  EXPECT_FALSE(store.Get(journalRecordID(attachment, boot)).second);
  auto r = stream->ReserveConfirmationSequence(At(kT0), snapshot);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Sequence, 1u);
  EXPECT_EQ(r->Epoch, epoch);
  EXPECT_EQ(Journal().HighestReserved, 1u);
  EXPECT_EQ(TESTKIT_MUST(stream->ReserveConfirmationSequence(At(kT0), snapshot)).Sequence, 2u);
  EXPECT_FALSE(stream->ConfirmationSequenceActive(epoch, 2, At(kT0)));
  EXPECT_ERROR(stream->ConfirmationSequenceActive(epoch, 3, At(kT0)), ErrConfirmationRejected);

  // A snapshot older than the stored catalog reserves nothing.
  ASSERT_TRUE(stream->Publish("mobile", kStateAvailable, kReasonTransportRestored, At(kT0)));
  const auto generation = Generation();
  EXPECT_RESULT_ERROR(stream->ReserveConfirmationSequence(At(kT0), snapshot),
                      ErrConfirmationRejected);
  EXPECT_EQ(Generation(), generation);
  EXPECT_EQ(Journal().HighestReserved, 2u);
}

TEST_F(JournalTest, ConfirmFinalizeReconcile) {
  Reserve(1);
  EXPECT_RESULT_ERROR(stream->ReconcileConfirmation(Request(1)), ErrConfirmationNotFound);
  auto first = stream->Confirm(Request(1));
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->Duplicate);
  EXPECT_EQ(first->CanonicalResult, Request(1).CanonicalResult);
  // Committed, not yet authoritative: reconcile says commit again.
  EXPECT_RESULT_ERROR(stream->ReconcileConfirmation(Request(1)), ErrConfirmationNotFound);

  // A repeat answers the stored bytes and writes nothing.
  const auto generation = Generation();
  ConfirmationRequest repeat = Request(1);
  repeat.CanonicalResult = base::ToBytes("{\"other\":true}");
  repeat.Now = At(kT0 + 11);
  auto dup = stream->Confirm(repeat);
  ASSERT_TRUE(dup) << dup.error();
  EXPECT_TRUE(dup->Duplicate);
  EXPECT_EQ(dup->CanonicalResult, Request(1).CanonicalResult);
  EXPECT_EQ(Generation(), generation);
  ConfirmationRequest otherOperation = Request(1);
  otherOperation.OperationDigest.fill(0x0E);
  EXPECT_RESULT_ERROR(stream->Confirm(otherOperation), ErrConfirmationCollision);

  ASSERT_FALSE(stream->FinalizeConfirmation(Request(1)));
  const auto finalised = Generation();
  ASSERT_FALSE(stream->FinalizeConfirmation(Request(1)));
  EXPECT_EQ(Generation(), finalised);
  const auto j = Journal();
  ASSERT_TRUE(j.LatestAuthority.has_value());
  EXPECT_EQ(j.LatestAuthority->Sequence, 1u);
  auto reconciled = stream->ReconcileConfirmation(Request(1));
  ASSERT_TRUE(reconciled) << reconciled.error();
  EXPECT_EQ(*reconciled, Request(1).CanonicalResult);
  EXPECT_TRUE(TESTKIT_MUST(stream->ConfirmationAckEligible(epoch, 1, At(kT0))));
}

TEST_F(JournalTest, ConfirmRefusals) {
  // No journal yet, then a sequence never reserved.
  EXPECT_RESULT_ERROR(stream->Confirm(Request(1)), ErrConfirmationCollision);
  EXPECT_ERROR(stream->FinalizeConfirmation(Request(1)), ErrConfirmationNotFound);
  Reserve(1);
  EXPECT_RESULT_ERROR(stream->Confirm(Request(2)), ErrConfirmationCollision);
  EXPECT_ERROR(stream->FinalizeConfirmation(Request(1)), ErrConfirmationNotFound);

  ConfirmationRequest notReady = Request(1);
  notReady.MobileDetachReady = false;
  EXPECT_RESULT_ERROR(stream->Confirm(notReady), ErrConfirmationRejected);
  EXPECT_ERROR(stream->FinalizeConfirmation(notReady), ErrConfirmationRejected);
  ConfirmationRequest badJSON = Request(1);
  badJSON.CanonicalResult = base::ToBytes("{\"a\":");
  EXPECT_RESULT_ERROR(stream->Confirm(badJSON), ErrConfirmationRejected);

  ASSERT_TRUE(stream->Confirm(Request(1)));
  for (const char* state : {"degraded", "detached"}) {
    ASSERT_TRUE(stream->Publish("companion", state, kReasonTransportLost, At(kT0)));
    snapshot = TESTKIT_MUST(stream->Snapshot());
    Reserve(1);
    const std::uint64_t seq = Journal().HighestReserved;
    EXPECT_RESULT_ERROR(stream->Confirm(Request(seq)), ErrConfirmationRejected) << state;
  }
  // The catalog moved on: the earlier confirmation cannot be finalised.
  EXPECT_ERROR(stream->FinalizeConfirmation(Request(1)), ErrConfirmationRejected);
}

TEST_F(JournalTest, OlderConfirmationCannotBecomeAuthoritative) {
  Reserve(5);
  ASSERT_TRUE(stream->Confirm(Request(3)));
  ConfirmAndFinalize(5);
  EXPECT_ERROR(stream->FinalizeConfirmation(Request(3)), ErrConfirmationRejected);
}

TEST_F(JournalTest, AcknowledgementRetiresEverythingUpToItsSequence) {
  Reserve(7);
  ASSERT_TRUE(stream->Confirm(Request(3)));
  ConfirmAndFinalize(5);
  ASSERT_TRUE(stream->Confirm(Request(7)));
  EXPECT_ERROR(stream->AcknowledgeConfirmation(Ack(7)), ErrConfirmationRejected);
  EXPECT_RESULT_ERROR(stream->ConfirmationAckEligible(epoch, 7, At(kT0)), ErrConfirmationRejected);

  ASSERT_FALSE(stream->AcknowledgeConfirmation(Ack(5)));
  auto j = Journal();
  ASSERT_EQ(j.Current.size(), 1u);
  EXPECT_EQ(j.Current[0].Sequence, 7u);
  EXPECT_EQ(j.RetiredThrough, 5u);
  ASSERT_TRUE(j.LatestAuthority.has_value());
  EXPECT_EQ(j.LatestAuthority->Sequence, 5u);

  const auto generation = Generation();
  ASSERT_FALSE(stream->AcknowledgeConfirmation(Ack(5)));
  EXPECT_EQ(Generation(), generation);
  EXPECT_TRUE(TESTKIT_MUST(stream->ConfirmationAckEligible(epoch, 3, At(kT0))));
  // Retired sequences are never reopened.
  EXPECT_RESULT_ERROR(stream->Confirm(Request(3)), ErrConfirmationCollision);
  EXPECT_RESULT_ERROR(stream->ReconcileConfirmation(Request(5)), ErrConfirmationCollision);
}

TEST_F(JournalTest, AcknowledgementDeadlineIsCheckedBeforeAndAfterTheLoad) {
  Reserve(1);
  ConfirmAndFinalize(1);
  const auto generation = Generation();
  const base::WallTime deadline = At(kT0 + 1000);
  EXPECT_ERROR(stream->AcknowledgeConfirmation(Ack(1, [&] { return deadline; })),
               ErrConfirmationRejected);
  int reads = 0;
  EXPECT_ERROR(stream->AcknowledgeConfirmation(
                   Ack(1, [&] { return ++reads == 1 ? At(kT0 + 30) : deadline; })),
               ErrConfirmationRejected);
  EXPECT_EQ(reads, 2);
  EXPECT_ERROR(stream->AcknowledgeConfirmation(Ack(1, [] { return base::WallTime(); })),
               ErrConfirmationRejected);
  EXPECT_EQ(Generation(), generation);
  ConfirmationAckRequest late = Ack(1);
  late.Now = late.Deadline;
  EXPECT_ERROR(stream->AcknowledgeConfirmation(late), ErrConfirmationRejected);
}

TEST_F(JournalTest, AcknowledgementGivesUpAfterSixtyFourConflicts) {
  Reserve(1);
  ConfirmAndFinalize(1);
  // Another stream object writes the journal between every load and commit.
  auto other = TESTKIT_MUST(NewVaultStream(store, attachment, boot, At(kT0)));
  int reads = 0;
  EXPECT_ERROR(stream->AcknowledgeConfirmation(Ack(1,
                                                   [&] {
                                                     if (++reads % 2 == 0)
                                                       (void)other->ReserveConfirmationSequence(
                                                           At(kT0), snapshot);
                                                     return At(kT0 + 20);
                                                   })),
               ErrConfirmationQuota);
  EXPECT_EQ(reads, 128);
  EXPECT_EQ(Journal().RetiredThrough, 0u);
}

TEST_F(JournalTest, SixtyFourCurrentEntriesAreTheQuota) {
  Reserve(65);
  for (std::uint64_t s = 1; s <= 64; ++s) ASSERT_TRUE(stream->Confirm(Request(s))) << s;
  EXPECT_RESULT_ERROR(stream->Confirm(Request(65)), ErrConfirmationQuota);
}

TEST_F(JournalTest, StoredJournalTypeIsChecked) {
  Reserve(1);
  const auto bytes = TESTKIT_MUST(cspwire::Marshal(Journal()));
  ASSERT_FALSE(PutRaw(store, journalRecordID(attachment, boot), kPurposeCatalog, 6, bytes));
  EXPECT_RESULT_ERROR(loadConfirmationJournal(store, attachment, boot, At(kT0)),
                      cspvault::ErrResetRequired);
  EXPECT_RESULT_ERROR(stream->ReserveConfirmationSequence(At(kT0), snapshot),
                      cspvault::ErrResetRequired);
  ASSERT_FALSE(PutRaw(store, journalRecordID(attachment, boot), "settings", 7, bytes));
  EXPECT_RESULT_ERROR(loadConfirmationJournal(store, attachment, boot, At(kT0)),
                      ErrConfirmationRejected);
}

TEST_F(JournalTest, TheSixInvariants) {
  Reserve(7);
  ASSERT_TRUE(stream->Confirm(Request(3)));
  ConfirmAndFinalize(5);
  const vaultConfirmationJournal good = Journal();
  ASSERT_FALSE(validateConfirmationJournal(good));
  const struct {
    const char* what;
    std::function<void(vaultConfirmationJournal&)> change;
    base::Error want;
  } cases[] = {
      {"epoch", [](auto& j) { j.ConfirmationEpoch[0] ^= 1; }, ErrJournalHeader},
      {"retired above reserved", [](auto& j) { j.RetiredThrough = 8; }, ErrJournalHeader},
      {"entry key digest", [](auto& j) { j.Current[0].ReceiptKeyDigest[0] ^= 1; }, ErrJournalEntry},
      {"entry order", [](auto& j) { std::swap(j.Current[0], j.Current[1]); }, ErrJournalEntry},
      {"authority route", [](auto& j) { j.LatestAuthority->Route = "other"; }, ErrJournalAuthority},
      {"authority without entry", [](auto& j) { j.Current[1].Authoritative = false; },
       ErrJournalAuthorityEntry},
      {"authority below an authoritative entry",
       [](auto& j) {
         // 3 and 5 authoritative, the latest authority 3.
         j.Current[0].Authoritative = true;
         j.LatestAuthority->Sequence = 3;
         j.LatestAuthority->ReceiptKeyDigest = j.Current[0].ReceiptKeyDigest;
       },
       ErrJournalAuthorityNotMaximal},
      {"retired authority missing",
       [](auto& j) {
         j.Current.clear();
         j.RetiredThrough = 6;
       },
       ErrJournalRetiredAuthority},
  };
  for (const auto& c : cases) {
    vaultConfirmationJournal j = good;
    c.change(j);
    EXPECT_ERROR(validateConfirmationJournal(j), c.want) << c.what;
    ASSERT_FALSE(PutRaw(store, journalRecordID(attachment, boot), kPurposeCatalog, 7,
                        TESTKIT_MUST(cspwire::Marshal(j))));
    EXPECT_RESULT_ERROR(loadConfirmationJournal(store, attachment, boot, At(kT0)),
                        ErrConfirmationRejected)
        << c.what;
  }
}

TEST_F(JournalTest, RetiredStreamJournalIsNeverWrittenAgain) {
  Reserve(1);
  VaultStream second(store, attachment, boot);
  ASSERT_FALSE(stream->Retire(At(kT0 + kDayMS), At(kT0 + kDayMS)));
  EXPECT_RESULT_ERROR(second.ReserveConfirmationSequence(At(kT0 + kDayMS), snapshot),
                      ErrConfirmationRejected);
  EXPECT_FALSE(store.Get(journalRecordID(attachment, boot)).second);
}

// The registry alone decides: with the entry marked retired and every record
// of the stream still in place, no journal writer commits.
TEST_F(JournalTest, EveryJournalWriterNeedsTheLiveRegistryEntry) {
  Reserve(3);
  ConfirmAndFinalize(1);
  ASSERT_TRUE(stream->Confirm(Request(2)));
  auto registry = TESTKIT_MUST(loadVaultLifecycle(store)).registry;
  ASSERT_EQ(registry.Entries.size(), 1u);
  registry.Entries[0].Retired = true;
  ASSERT_FALSE(PutRaw(store, lifecycleRecordID(), kPurposeCatalog, kSchemaLifecycle,
                      TESTKIT_MUST(cspwire::Marshal(registry))));
  const auto generation = Generation();
  EXPECT_RESULT_ERROR(stream->ReserveConfirmationSequence(At(kT0), snapshot), ErrLifecycleRetired);
  EXPECT_RESULT_ERROR(stream->Confirm(Request(3)), ErrLifecycleRetired);
  EXPECT_ERROR(stream->FinalizeConfirmation(Request(2)), ErrLifecycleRetired);
  EXPECT_ERROR(stream->AcknowledgeConfirmation(Ack(1)), ErrLifecycleRetired);
  EXPECT_EQ(Generation(), generation);
}

}  // namespace
}  // namespace cspendpointcatalog

namespace cspendpointcatalog {
namespace {

using namespace testing_util;

// Two stream objects confirm the same sequence at once: one commits, the
// other gets the stored result back as a duplicate.
TEST_F(JournalTest, ConcurrentIdenticalConfirmationsCommitOnce) {
  auto other = TESTKIT_MUST(NewVaultStream(store, attachment, boot, At(kT0)));
  Reserve(8);
  for (std::uint64_t s = 1; s <= 8; ++s) {
    std::latch start(2);
    base::Result<ConfirmationResult> a = base::Fail("not run"), b = base::Fail("not run");
    std::thread ta([&] {
      start.arrive_and_wait();
      a = stream->Confirm(Request(s));
    });
    std::thread tb([&] {
      start.arrive_and_wait();
      b = other->Confirm(Request(s));
    });
    ta.join();
    tb.join();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_NE(a->Duplicate, b->Duplicate) << s;
    EXPECT_EQ(a->CanonicalResult, b->CanonicalResult);
  }
  EXPECT_EQ(Journal().Current.size(), 8u);
}

}  // namespace
}  // namespace cspendpointcatalog
