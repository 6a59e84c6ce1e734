// The operation journal. The parity suite runs the same cases over the
// in-memory persistence and over the real vault journal; the cases after it
// need only one of them.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/testing/manual_clock.h"
#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "companion/attachsupervisor/operation_journal.h"
#include "companion/attachsupervisor/operation_journal_testing.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "testkit/error_assert.h"

namespace attachsupervisor {
namespace {

using namespace std::chrono_literals;
using cspsupervisor::kStateAccepted;
using cspsupervisor::kStateCancelled;
using cspsupervisor::kStateCommitted;
using cspsupervisor::kStateCommitting;
using cspsupervisor::kStateFailed;
using cspsupervisor::kStateOutcomeUnknown;
using cspsupervisor::kStateQueued;
using cspsupervisor::kStateRejected;
using cspsupervisor::kStateReserved;
using cspsupervisor::kStateRunning;
using testing_util::IDOf;
using testing_util::LeaseFor;
using testing_util::OwnerOf;
using testing_util::Request;

const base::WallTime kNow = base::WallTime::FromUnixMillis(1750000000000);

base::Bytes Receipt(std::string_view text) { return base::ToBytes(text); }

enum class Backend { kMemory, kVault };

class JournalParity : public cspsupervisor::testing_util::VaultTest,
                      public ::testing::WithParamInterface<Backend> {
 protected:
  JournalParity() { memoryRoot = std::make_shared<cspvault::MemoryRootIO>(); }
  void SetUp() override {
    if (GetParam() == Backend::kVault) VaultTest::SetUp();
    Rebuild();
  }
  void TearDown() override {
    if (GetParam() == Backend::kVault) VaultTest::TearDown();
  }
  // Commits or swaps the persistence has made so far.
  std::uint64_t Writes() {
    if (GetParam() == Backend::kVault) return store.Manifest().TransactionGeneration;
    return static_cast<std::uint64_t>(memory.swaps.load());
  }
  cspsupervisor::JournalPersistence& Persistence() {
    if (GetParam() == Backend::kVault) return *persistence;
    return memory;
  }
  // A new journal over the persistence, loaded and recovered as New does.
  base::Error Rebuild() {
    auto built = NewOperationJournal(&Persistence());
    EXPECT_TRUE(built) << testkit::ErrorOf(built);
    journal = std::move(*built);
    auto* loader = dynamic_cast<cspsupervisor::operationJournalLoader*>(&Persistence());
    auto records = loader->LoadOperationRecords();
    if (!records) return records.error();
    return journal->Recover(std::move(*records));
  }
  // The process ends and a new one opens the same journal.
  base::Error Restart() {
    journal.reset();
    if (GetParam() == Backend::kVault) Reopen();
    return Rebuild();
  }
  OperationRecord Reserved(const OperationRequest& q) {
    auto r = journal->Reserve(q, kNow);
    EXPECT_TRUE(r) << testkit::ErrorOf(r);
    EXPECT_TRUE(r && !r->Duplicate);
    return r ? r->Record : OperationRecord{};
  }
  // Reserves and moves the record along `path`.
  OperationRecord Along(const OperationRequest& q, std::initializer_list<std::string_view> path) {
    OperationRecord r = Reserved(q);
    for (std::string_view state : path) {
      const bool evidence = state == kStateAccepted || state == kStateCommitted;
      const bool failure =
          state == kStateFailed || state == kStateRejected || state == kStateOutcomeUnknown;
      auto moved =
          journal->Transition(OwnerOf(r), IDOf(r), state,
                              evidence ? base::ByteView(Receipt("receipt")) : base::ByteView(),
                              failure ? "E_TEST" : "");
      EXPECT_TRUE(moved) << state << ": " << testkit::ErrorOf(moved);
      if (moved) r = *moved;
    }
    return r;
  }

  MemoryJournalPersistence memory;
  std::unique_ptr<OperationJournal> journal;
};

INSTANTIATE_TEST_SUITE_P(Backends, JournalParity,
                         ::testing::Values(Backend::kMemory, Backend::kVault),
                         [](const auto& info) {
                           return info.param == Backend::kMemory ? "Memory" : "Vault";
                         });

TEST_P(JournalParity, RecoveryAfterRestart) {
  const OperationRecord reserved = Reserved(Request(1, 1));
  const OperationRecord running = Along(Request(1, 2), {kStateQueued, kStateRunning});
  OperationRequest readOnly = Request(1, 3);
  readOnly.Mutating = false;
  const OperationRecord reading = Along(readOnly, {kStateQueued, kStateRunning});
  const OperationRecord committing =
      Along(Request(1, 4), {kStateQueued, kStateRunning, kStateCommitting});
  ASSERT_EQ(running.Version, 3u);

  ASSERT_FALSE(Restart());
  EXPECT_EQ(*journal->Status(OwnerOf(reserved), IDOf(reserved)), reserved);
  EXPECT_EQ(*journal->Status(OwnerOf(reading), IDOf(reading)), reading);
  for (const OperationRecord& was : {running, committing}) {
    auto now = ASSERT_VALUE(journal->Status(OwnerOf(was), IDOf(was)));
    EXPECT_EQ(now.State, kStateOutcomeUnknown);
    EXPECT_EQ(now.FailureCode, kRecoveryEffectUnproven);
    EXPECT_EQ(now.Version, was.Version + 1);
  }
  // The rewrite is durable: the next start finds the records settled.
  ASSERT_FALSE(Restart());
  auto again = ASSERT_VALUE(journal->Status(OwnerOf(running), IDOf(running)));
  EXPECT_EQ(again.State, kStateOutcomeUnknown);
  EXPECT_EQ(again.Version, 4u);
  // A repeat of the reserved key after the restart is still the same operation.
  auto repeat = ASSERT_VALUE(journal->Reserve(Request(1, 1), kNow));
  EXPECT_TRUE(repeat.Duplicate);
  EXPECT_EQ(repeat.Record, reserved);
}

TEST_P(JournalParity, RepeatsCollisionsAndLeases) {
  const OperationRequest q = Request(1, 1);
  auto first = LeaseFor(q);
  auto r = ASSERT_VALUE(journal->ReserveWithAdmission(q, kNow, first));
  EXPECT_FALSE(r.Duplicate);
  EXPECT_EQ(r.Record.State, kStateReserved);
  EXPECT_EQ(r.Record.Version, 1u);
  EXPECT_EQ(first->releases, 0);

  auto second = LeaseFor(q);
  auto dup = ASSERT_VALUE(journal->ReserveWithAdmission(q, kNow, second));
  EXPECT_TRUE(dup.Duplicate);
  EXPECT_EQ(dup.Record, r.Record);
  EXPECT_EQ(second->releases, 1);
  EXPECT_EQ(first->releases, 0);  // still bound to the operation

  OperationRequest other = q;
  other.CanonicalRequestDigest[0] ^= 1;
  auto third = LeaseFor(q);
  EXPECT_RESULT_ERROR(journal->ReserveWithAdmission(other, kNow, third), ErrIdempotencyCollision);
  EXPECT_EQ(third->releases, 1);

  // A lookup must match every bound field.
  auto found = ASSERT_VALUE(journal->LookupExact(q, kNow));
  EXPECT_TRUE(found.Found);
  EXPECT_EQ(found.Record, r.Record);
  struct Change {
    const char* name;
    void (*apply)(OperationRequest&);
  } changes[] = {
      {"digest", [](OperationRequest& x) { x.CanonicalRequestDigest[31] ^= 1; }},
      {"grant version", [](OperationRequest& x) { x.GrantVersion = 2; }},
      {"consent hash", [](OperationRequest& x) { x.ConsentRecordHash[0] ^= 1; }},
      {"grant hash", [](OperationRequest& x) { x.EffectiveGrantHash[0] ^= 1; }},
      {"deadline kind", [](OperationRequest& x) { x.DeadlineKind = "accept_by"; }},
      {"deadline 1 ms",
       [](OperationRequest& x) {
         x.Deadline = base::WallTime::FromUnixMillis(*x.Deadline.UnixMillis() + 1);
       }},
      {"mutating", [](OperationRequest& x) { x.Mutating = false; }},
      {"dependency", [](OperationRequest& x) { x.EndpointDependency = "mobile_only"; }},
      {"registry version", [](OperationRequest& x) { x.RegistryVersion = 2; }},
      {"registry digest", [](OperationRequest& x) { x.RegistryDigest[0] ^= 1; }},
  };
  for (const Change& c : changes) {
    OperationRequest changed = q;
    c.apply(changed);
    EXPECT_RESULT_ERROR(journal->LookupExact(changed, kNow), ErrIdempotencyCollision) << c.name;
  }
  auto unknown = ASSERT_VALUE(journal->LookupExact(Request(1, 2), kNow));
  EXPECT_FALSE(unknown.Found);

  // Once the operation left "RESERVED" a repeat is still its duplicate, with
  // the record as it stands now; the repeat's lease goes back at once.
  ASSERT_TRUE(journal->Transition(OwnerOf(r.Record), IDOf(r.Record), kStateQueued, {}, ""));
  auto late = LeaseFor(q);
  auto again = ASSERT_VALUE(journal->ReserveWithAdmission(q, kNow, late));
  EXPECT_TRUE(again.Duplicate);
  EXPECT_EQ(again.Record.State, kStateQueued);
  EXPECT_EQ(again.Record.Version, 2u);
  EXPECT_EQ(late->releases, 1);
  auto queued = ASSERT_VALUE(journal->LookupExact(q, kNow));
  EXPECT_EQ(queued.Record.State, kStateQueued);

  // The bound lease goes with the terminal change, once.
  ASSERT_TRUE(journal->Cancel(OwnerOf(r.Record), IDOf(r.Record)).Record.Version == 3);
  EXPECT_EQ(first->releases, 1);
}

TEST_P(JournalParity, ExpiredDeadlineBindsNoLease) {
  for (std::int64_t offset : {0, -1}) {
    const OperationRequest q = Request(1, 1, *kNow.UnixMillis() + offset);
    auto lease = LeaseFor(q);
    EXPECT_RESULT_ERROR(journal->ReserveWithAdmission(q, kNow, lease),
                        cspsupervisor::ErrDeadlineExpired);
    EXPECT_EQ(lease->releases, 1);
  }
  EXPECT_EQ(journal->reconciliationInventory(std::vector{AttachmentID(testing_util::Bytes<32>(1))}),
            0);
  // A stored key whose deadline has passed since still answers.
  const OperationRecord r = Reserved(Request(1, 2, *kNow.UnixMillis() + 1));
  auto later = base::WallTime::FromUnixMillis(*kNow.UnixMillis() + 5);
  auto repeat = ASSERT_VALUE(journal->Reserve(Request(1, 2, *kNow.UnixMillis() + 1), later));
  EXPECT_TRUE(repeat.Duplicate);
  EXPECT_EQ(repeat.Record, r);
}

TEST_P(JournalParity, TransitionEvidence) {
  const OperationRecord running = Along(Request(1, 1), {kStateQueued, kStateRunning});
  const OperationRecord committing =
      Along(Request(1, 2), {kStateQueued, kStateRunning, kStateCommitting});
  const std::string code129(129, 'E');
  const base::Bytes tooLarge(cspsupervisor::kMaxOperationReceipt, 0x41), small = Receipt("r");
  struct Case {
    const char* name;
    const OperationRecord& record;
    std::string_view state;
    base::ByteView receipt;
    std::string_view failure;
    base::Error want;
  } cases[] = {
      {"committed without receipt", committing, kStateCommitted, {}, "", ErrOperationTransition},
      {"accepted without receipt", running, kStateAccepted, {}, "", ErrOperationTransition},
      {"failed without code", running, kStateFailed, {}, "", ErrResultEvidence},
      {"code of 129 bytes", running, kStateFailed, {}, code129, ErrResultEvidence},
      // Within the record's own limit, but no stored record holds it.
      {"receipt of 65536 bytes", committing, kStateCommitted, tooLarge, "", ErrResultEvidence},
      {"receipt while running", running, kStateCommitting, small, "",
       cspsupervisor::ErrVaultOperationRecord},
  };
  for (const Case& c : cases) {
    const std::uint64_t writes = Writes();
    EXPECT_RESULT_ERROR(
        journal->Transition(OwnerOf(c.record), IDOf(c.record), c.state, c.receipt, c.failure),
        c.want)
        << c.name;
    EXPECT_EQ(Writes(), writes) << c.name;  // refused before any write
    EXPECT_EQ(*journal->Status(OwnerOf(c.record), IDOf(c.record)), c.record) << c.name;
  }
  EXPECT_RESULT_ERROR(journal->Transition(AttachmentID(testing_util::Bytes<32>(2)), IDOf(running),
                                          kStateFailed, {}, "E"),
                      ErrOperationOwner);
  // The stored records are unchanged too.
  ASSERT_FALSE(Restart());
  EXPECT_EQ(journal->Status(OwnerOf(running), IDOf(running))->State, kStateOutcomeUnknown);
  EXPECT_EQ(journal->Status(OwnerOf(running), IDOf(running))->Version, running.Version + 1);

  // The largest receipt that fits is stored and read back.
  const OperationRecord c2 = Along(Request(1, 3), {kStateQueued, kStateRunning, kStateCommitting});
  const base::Bytes fits(cspsupervisor::kMaxEncodedOperationRecord - 1024, 0x42);
  auto done = ASSERT_VALUE(journal->Transition(OwnerOf(c2), IDOf(c2), kStateCommitted, fits, ""));
  ASSERT_FALSE(Restart());
  EXPECT_EQ(*journal->Status(OwnerOf(c2), IDOf(c2)), done);
}

TEST_P(JournalParity, CancelByState) {
  const OperationRequest q = Request(1, 1);
  auto lease = LeaseFor(q);
  auto r = ASSERT_VALUE(journal->ReserveWithAdmission(q, kNow, lease));
  ASSERT_TRUE(journal->Transition(OwnerOf(r.Record), IDOf(r.Record), kStateQueued, {}, ""));
  auto cancelled = journal->Cancel(OwnerOf(r.Record), IDOf(r.Record));
  ASSERT_FALSE(cancelled.Err) << cancelled.Err;
  EXPECT_EQ(cancelled.Record.State, kStateCancelled);
  EXPECT_EQ(cancelled.Record.Version, 3u);
  EXPECT_EQ(lease->releases, 1);

  const OperationRecord running = Along(Request(1, 2), {kStateQueued, kStateRunning});
  auto refused = journal->Cancel(OwnerOf(running), IDOf(running));
  EXPECT_ERROR(refused.Err, ErrCancellationRejected);

  const OperationRecord committing =
      Along(Request(1, 3), {kStateQueued, kStateRunning, kStateCommitting});
  auto kept = journal->Cancel(OwnerOf(committing), IDOf(committing));
  EXPECT_ERROR(kept.Err, ErrNotRepresentable);
  EXPECT_EQ(kept.Record, committing);

  auto stranger = journal->Cancel(AttachmentID(testing_util::Bytes<32>(9)), IDOf(committing));
  EXPECT_ERROR(stranger.Err, ErrOperationOwner);
}

// A settled operation answers repeats until its deadline is more than a day
// past; then it is given back, and its repeat is refused, never run again.
// Open operations stay whatever their deadline.
TEST_P(JournalParity, RetentionKeepsADayPastTheDeadline) {
  const OperationRequest q = Request(1, 1);
  const OperationRecord cancelled = Along(q, {kStateQueued});
  ASSERT_FALSE(journal->Cancel(OwnerOf(cancelled), IDOf(cancelled)).Err);
  OperationRequest mobile = Request(1, 2);
  mobile.EndpointDependency = "mobile_only";
  const OperationRecord lost = Along(mobile, {kStateQueued, kStateRunning, kStateOutcomeUnknown});
  const OperationRecord open = Reserved(Request(1, 3));
  const AttachmentID owner = OwnerOf(open);
  EXPECT_FALSE(*journal->NoOutcomeUnknown(owner));

  const std::int64_t deadline = *q.Deadline.UnixMillis();
  const std::int64_t day = 24LL * 3600 * 1000;
  ASSERT_FALSE(journal->Retain(base::WallTime::FromUnixMillis(deadline + day)));
  auto kept = ASSERT_VALUE(journal->LookupExact(q, base::WallTime::FromUnixMillis(deadline + day)));
  EXPECT_TRUE(kept.Found);
  EXPECT_EQ(kept.Record.State, kStateCancelled);

  const base::WallTime after = base::WallTime::FromUnixMillis(deadline + day + 1);
  ASSERT_FALSE(journal->Retain(after));
  auto gone = ASSERT_VALUE(journal->LookupExact(q, after));
  EXPECT_FALSE(gone.Found);
  EXPECT_RESULT_ERROR(journal->Reserve(q, after), cspsupervisor::ErrDeadlineExpired);
  EXPECT_RESULT_ERROR(journal->Status(OwnerOf(lost), IDOf(lost)), ErrOperationOwner);
  EXPECT_TRUE(*journal->NoOutcomeUnknown(owner));  // the given-back one no longer counts
  EXPECT_EQ(*journal->Status(owner, IDOf(open)), open);
  // The store agrees after a restart.
  ASSERT_FALSE(Restart());
  EXPECT_EQ(*journal->Status(owner, IDOf(open)), open);
  EXPECT_RESULT_ERROR(journal->Status(OwnerOf(cancelled), IDOf(cancelled)), ErrOperationOwner);
}

// ---- One backend -----------------------------------------------------------------------

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override { journal = *NewOperationJournal(&memory); }
  OperationRecord Reserved(const OperationRequest& q) {
    auto r = journal->Reserve(q, kNow);
    EXPECT_TRUE(r) << testkit::ErrorOf(r);
    return r ? r->Record : OperationRecord{};
  }
  MemoryJournalPersistence memory;
  std::unique_ptr<OperationJournal> journal;
};

TEST(OperationTransitions, Table) {
  const std::string_view states[] = {
      kStateReserved,  kStateQueued,    kStateRunning, kStateCommitting, kStateAccepted,
      kStateCommitted, kStateCancelled, kStateFailed,  kStateRejected,   kStateOutcomeUnknown};
  // allowed[from][to]: 1 always, 2 only with a receipt.
  const int allowed[10][10] = {
      // RES QUE RUN CMT ACC CMD CAN FAI REJ OUT
      {0, 1, 0, 0, 0, 0, 1, 0, 1, 0},  // RESERVED
      {0, 0, 1, 0, 0, 0, 1, 1, 0, 0},  // QUEUED
      {0, 0, 0, 1, 2, 0, 2, 1, 0, 1},  // RUNNING
      {0, 0, 0, 0, 0, 2, 0, 0, 0, 1},  // COMMITTING
      {0, 0, 0, 1, 0, 0, 2, 1, 0, 1},  // ACCEPTED
      {},
      {},
      {},
      {},
      {},  // terminal states never change
  };
  for (int f = 0; f < 10; ++f)
    for (int t = 0; t < 10; ++t)
      for (bool mutating : {false, true}) {
        EXPECT_EQ(validOperationTransition(states[f], states[t], mutating, false),
                  allowed[f][t] == 1)
            << states[f] << " -> " << states[t];
        EXPECT_EQ(validOperationTransition(states[f], states[t], mutating, true),
                  allowed[f][t] != 0)
            << states[f] << " -> " << states[t] << " with receipt";
      }
  EXPECT_FALSE(validOperationTransition("PAUSED", kStateQueued, true, true));
}

TEST(OperationRequests, ValidationOrder) {
  struct Case {
    const char* name;
    void (*apply)(OperationRequest&);
    base::Error want;
  } cases[] = {
      {"zero attachment", [](OperationRequest& q) { q.AttachmentID = AttachmentID(); },
       ErrReservationRejected},
      {"zero grant version and bad kind",
       [](OperationRequest& q) {
         q.GrantVersion = 0;
         q.DeadlineKind = "soon";
       },
       ErrReservationRejected},
      {"unset deadline", [](OperationRequest& q) { q.Deadline = base::WallTime(); },
       ErrReservationRejected},
      {"bad kind and dependency",
       [](OperationRequest& q) {
         q.DeadlineKind = "soon";
         q.EndpointDependency = "any";
       },
       ErrDeadlineSemantics},
      {"registry version 0", [](OperationRequest& q) { q.RegistryVersion = 0; },
       ErrEndpointDependency},
      {"zero registry digest", [](OperationRequest& q) { q.RegistryDigest = {}; },
       ErrEndpointDependency},
  };
  for (const Case& c : cases) {
    OperationRequest q = Request(1, 1);
    c.apply(q);
    EXPECT_ERROR(validateOperationRequestStructure(q, kNow), c.want) << c.name;
  }
  EXPECT_ERROR(validateOperationRequestStructure(Request(1, 1), base::WallTime()),
               ErrReservationRejected);
  // A past deadline passes the check; the reservation judges it.
  EXPECT_FALSE(validateOperationRequestStructure(Request(1, 1, 1), kNow));
}

TEST_F(JournalTest, LeaseChecksBeforeReserving) {
  EXPECT_RESULT_ERROR(journal->ReserveWithAdmission(Request(1, 1), kNow, nullptr),
                      ErrLeaseRequired);
  OperationRequest reading = Request(1, 1);
  reading.Mutating = false;
  auto lease = LeaseFor(Request(1, 1));
  EXPECT_RESULT_ERROR(journal->ReserveWithAdmission(reading, kNow, lease), ErrLeaseRequired);
  EXPECT_EQ(lease->releases, 1);

  OperationRequest mobile = Request(1, 1);
  mobile.EndpointDependency = "mobile_only";
  struct Case {
    const char* name;
    OperationAdmissionBinding binding;
  } cases[] = {
      {"other attachment",
       {AttachmentID(testing_util::Bytes<32>(2)), {}, EndpointDependency::kMobileOnly, true}},
      {"other dependency", {mobile.AttachmentID, {}, EndpointDependency::kCommon, true}},
      {"not mutating", {mobile.AttachmentID, {}, EndpointDependency::kMobileOnly, false}},
  };
  for (const Case& c : cases) {
    auto l = std::make_shared<CountingLease>(c.binding);
    EXPECT_RESULT_ERROR(journal->ReserveWithAdmission(mobile, kNow, l), ErrLeaseMismatch) << c.name;
    EXPECT_EQ(l->releases, 1) << c.name;
  }
  EXPECT_EQ(memory.Stored(), 0u);
}

// A persistence that answers every new key with the same operation: the
// second lease finds the first bound, the record is entered all the same.
TEST(JournalLeases, ALeaseAlreadyBoundIsReleasedAndTheRecordKept) {
  struct SameOperation final : cspsupervisor::JournalPersistence {
    base::Error CompareAndSwap(std::uint64_t, const OperationRecord&) override {
      return base::Error();
    }
    base::Result<cspsupervisor::OperationReservation> ReserveOperation(const OperationRecord& r,
                                                                       std::int64_t,
                                                                       bool) override {
      OperationRecord out = r;
      out.OperationID.fill(0x77);
      return cspsupervisor::OperationReservation{out, false};
    }
  } persistence;
  auto journal = ASSERT_VALUE(NewOperationJournal(&persistence));
  auto first = LeaseFor(Request(1, 1)), second = LeaseFor(Request(1, 2));
  ASSERT_TRUE(journal->ReserveWithAdmission(Request(1, 1), kNow, first));
  EXPECT_RESULT_ERROR(journal->ReserveWithAdmission(Request(1, 2), kNow, second),
                      ErrLeaseAlreadyBound);
  EXPECT_EQ(first->releases, 0);
  EXPECT_EQ(second->releases, 1);
  // The key is entered: a lookup asks the persistence, which never confirms.
  EXPECT_RESULT_ERROR(journal->LookupExact(Request(1, 2), kNow), ErrLookupUnavailable);
  auto unknown = ASSERT_VALUE(journal->LookupExact(Request(1, 3), kNow));
  EXPECT_FALSE(unknown.Found);
}

// A release enters the Mobile gate, which takes the supervisor lock, while
// supervisor paths hold that lock and wait for the journal's: every release
// must come after the journal lock is free. This lease reads the journal from
// another thread as it is released.
TEST_F(JournalTest, LeasesAreReleasedWithTheJournalUnlocked) {
  class Probe final : public OperationAdmissionLease {
   public:
    Probe(OperationAdmissionBinding b, OperationJournal& j) : binding_(std::move(b)), journal_(j) {}
    OperationAdmissionBinding Binding() const override { return binding_; }
    void Release() override {
      auto read = std::async(std::launch::async, [this] {
        return journal_.reconciliationInventory(std::span<const AttachmentID>{});
      });
      testing_util::Watchdog(read, "a journal read during a lease release");
      ++releases;
    }
    std::atomic<int> releases{0};

   private:
    OperationAdmissionBinding binding_;
    OperationJournal& journal_;
  };
  auto probe = [&](const OperationRequest& q) {
    return std::make_shared<Probe>(LeaseFor(q)->Binding(), *journal);
  };
  const OperationRequest q = Request(1, 1);
  auto bound = probe(q);
  auto r = ASSERT_VALUE(journal->ReserveWithAdmission(q, kNow, bound)).Record;
  auto dup = probe(q);
  ASSERT_TRUE(journal->ReserveWithAdmission(q, kNow, dup));  // a duplicate
  OperationRequest other = q;
  other.CanonicalRequestDigest[0] ^= 1;
  auto collided = probe(q);
  EXPECT_RESULT_ERROR(journal->ReserveWithAdmission(other, kNow, collided),
                      ErrIdempotencyCollision);
  const OperationRequest late = Request(1, 2, *kNow.UnixMillis());
  auto expired = probe(late);
  EXPECT_RESULT_ERROR(journal->ReserveWithAdmission(late, kNow, expired),
                      cspsupervisor::ErrDeadlineExpired);
  EXPECT_EQ(dup->releases, 1);
  EXPECT_EQ(collided->releases, 1);
  EXPECT_EQ(expired->releases, 1);

  // A terminal change by Transition, and by Cancel.
  ASSERT_TRUE(journal->Transition(OwnerOf(r), IDOf(r), kStateRejected, {}, "E"));
  EXPECT_EQ(bound->releases, 1);
  const OperationRequest q3 = Request(1, 3);
  auto cancelled = probe(q3);
  auto r3 = ASSERT_VALUE(journal->ReserveWithAdmission(q3, kNow, cancelled)).Record;
  ASSERT_FALSE(journal->Cancel(OwnerOf(r3), IDOf(r3)).Err);
  EXPECT_EQ(cancelled->releases, 1);
}

TEST_F(JournalTest, QuotaCountsNewKeysOnly) {
  std::vector<OperationRecord> kept;
  for (std::uint16_t k = 1; k <= 128; ++k) kept.push_back(Reserved(Request(1, k)));
  EXPECT_RESULT_ERROR(journal->Reserve(Request(1, 129), kNow), cspsupervisor::ErrQuotaExceeded);
  // Exact repeats still answer, and other attachments have their own quota.
  for (std::uint16_t k : {1, 64, 128}) {
    auto found = ASSERT_VALUE(journal->LookupExact(Request(1, k), kNow));
    EXPECT_EQ(found.Record, kept[k - 1]);
    auto repeat = ASSERT_VALUE(journal->Reserve(Request(1, k), kNow));
    EXPECT_TRUE(repeat.Duplicate);
  }
  EXPECT_TRUE(journal->Reserve(Request(2, 129), kNow));
  // Giving back settled operations does not raise the lifetime quota.
  for (const OperationRecord& r : kept) ASSERT_FALSE(journal->Cancel(OwnerOf(r), IDOf(r)).Err);
  ASSERT_FALSE(journal->Retain(base::WallTime::FromUnixMillis(*kNow.UnixMillis() + 90000000)));
  EXPECT_EQ(memory.Stored(), 1u);
  EXPECT_RESULT_ERROR(journal->Reserve(Request(1, 130), kNow), cspsupervisor::ErrQuotaExceeded);
}

TEST_F(JournalTest, RandomSourceFailureIsReturned) {
  struct ShortReader final : base::Reader {
    base::IOResult Read(base::MutableByteView buf) override {
      if (buf.empty()) return {0, base::Error()};
      buf[0] = 1;
      return {1, base::ErrEOF};
    }
  } reader;
  auto j = ASSERT_VALUE(NewOperationJournal(&memory, &reader));
  auto r = j->Reserve(Request(1, 1), kNow);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrUnexpectedEOF)) << r.error();
  EXPECT_EQ(memory.Stored(), 0u);
  EXPECT_RESULT_ERROR(NewOperationJournal(nullptr), ErrJournalConfiguration);
}

TEST_F(JournalTest, RecoverRefusals) {
  cspsupervisor::OperationRecord a = Reserved(Request(1, 1));
  cspsupervisor::OperationRecord b = a;
  b.OperationID[0] ^= 1;  // another operation under the same key
  auto fresh = ASSERT_VALUE(NewOperationJournal(&memory));
  EXPECT_ERROR(fresh->Recover({a, b}), ErrDuplicateRecoveredKey);
  EXPECT_RESULT_ERROR(fresh->Status(OwnerOf(a), IDOf(a)), ErrOperationOwner);
  EXPECT_RESULT_ERROR(fresh->Status(OwnerOf(b), IDOf(b)), ErrOperationOwner);

  cspsupervisor::OperationRecord bad = a;
  bad.Version = 0;
  EXPECT_ERROR(fresh->Recover({bad}), ErrRecoveryRecord);
  // A key already in the journal.
  EXPECT_ERROR(journal->Recover({a}), ErrDuplicateRecoveredKey);

  // A failed rewrite enters nothing.
  cspsupervisor::OperationRecord running = a;
  running.State = std::string(kStateRunning);
  running.Version = 3;
  memory.failSwaps = cspsupervisor::ErrCASConflict;
  EXPECT_ERROR(fresh->Recover({running}), cspsupervisor::ErrCASConflict);
  EXPECT_RESULT_ERROR(fresh->Status(OwnerOf(a), IDOf(a)), ErrOperationOwner);
}

TEST_F(JournalTest, OutcomeUnknownAndDetachBlockers) {
  auto mobile = [](std::uint8_t owner, std::uint16_t key) {
    OperationRequest q = Request(owner, key);
    q.EndpointDependency = "mobile_only";
    return q;
  };
  std::vector<OperationRecord> mobileOpen;
  for (std::uint16_t k = 1; k <= 3; ++k) mobileOpen.push_back(Reserved(mobile(1, k)));
  auto step = [&](const OperationRecord& r, std::string_view s, std::string_view code = "") {
    auto moved = journal->Transition(OwnerOf(r), IDOf(r), s, {}, code);
    EXPECT_TRUE(moved) << testkit::ErrorOf(moved);
    return moved ? *moved : r;
  };
  const OperationRecord queued = step(mobileOpen[1], kStateQueued);
  const OperationRecord unknown = step(step(queued, kStateRunning), kStateOutcomeUnknown, "E");
  const OperationRecord cancelled = step(Reserved(mobile(1, 4)), kStateCancelled);
  const OperationRecord common = Reserved(Request(1, 5));
  const OperationRecord otherOwner = Reserved(mobile(2, 6));
  OperationRequest companionOnly = Request(1, 7);
  companionOnly.EndpointDependency = "companion_only";
  Reserved(companionOnly);
  (void)cancelled;
  (void)common;

  const AttachmentID one(testing_util::Bytes<32>(1)), two(testing_util::Bytes<32>(2));
  auto blockers = ASSERT_VALUE(journal->MobileDetachBlockers(std::vector{one}));
  std::vector<OperationRecord> want{mobileOpen[0], unknown, mobileOpen[2]};
  std::ranges::sort(want, {}, &OperationRecord::OperationID);
  EXPECT_EQ(blockers, want);
  auto both = ASSERT_VALUE(journal->MobileDetachBlockers(std::vector{two, one}));
  EXPECT_EQ(both.size(), 4u);
  EXPECT_TRUE(std::ranges::is_sorted(both, {}, &OperationRecord::OperationID));
  EXPECT_TRUE(std::ranges::find(both, otherOwner) != both.end());

  EXPECT_RESULT_ERROR(journal->MobileDetachBlockers(std::vector{one, two, one}), ErrDetachOwnerSet);
  EXPECT_RESULT_ERROR(journal->MobileDetachBlockers(std::vector<AttachmentID>{}),
                      ErrDetachOwnerSet);
  EXPECT_RESULT_ERROR(journal->MobileDetachBlockers(std::vector{one, AttachmentID()}),
                      ErrDetachOwner);
  EXPECT_RESULT_ERROR(journal->MobileDetachBlockers(std::vector{one, one}),
                      ErrDetachOwnerDuplicated);

  EXPECT_FALSE(*journal->NoOutcomeUnknown(one));
  EXPECT_TRUE(*journal->NoOutcomeUnknown(two));
  EXPECT_RESULT_ERROR(journal->NoOutcomeUnknown(AttachmentID()), ErrReadinessCheck);
  // An "OUTCOME_UNKNOWN" record of dependency "common" does not count.
  const OperationRecord c3 = Reserved(Request(3, 1));
  step(step(step(c3, kStateQueued), kStateRunning), kStateOutcomeUnknown, "E");
  EXPECT_TRUE(*journal->NoOutcomeUnknown(AttachmentID(testing_util::Bytes<32>(3))));

  // Waiting counts open records of the given attachments only.
  EXPECT_EQ(journal->reconciliationInventory(std::vector{one}), 4);  // 2 mobile, common, companion
  EXPECT_EQ(journal->reconciliationInventory(std::vector{one, two}), 5);
  EXPECT_EQ(journal->reconciliationInventory(std::vector<AttachmentID>{}), 0);
}

TEST_F(JournalTest, WaitReadsUntilThePredicateHolds) {
  base::ManualContinuousClock clock;
  auto j = ASSERT_VALUE(NewOperationJournal(&memory, nullptr, clock));
  auto r = ASSERT_VALUE(j->Reserve(Request(1, 1), kNow)).Record;
  EXPECT_RESULT_ERROR(j->Wait(base::Context::Background(), OwnerOf(r), IDOf(r), nullptr),
                      ErrWaitPredicate);
  EXPECT_RESULT_ERROR(j->Wait(base::Context::Background(), AttachmentID(testing_util::Bytes<32>(2)),
                              IDOf(r), [](const OperationRecord&) { return true; }),
                      ErrOperationOwner);

  // Every tick reads again; the change lands between two ticks.
  std::atomic<int> reads{0};
  auto waiting = std::async(std::launch::async, [&] {
    return j->Wait(base::Context::Background(), OwnerOf(r), IDOf(r), [&](const OperationRecord& x) {
      ++reads;
      return x.State == kStateQueued;
    });
  });
  ASSERT_TRUE(testing_util::EventuallyTrue([&] { return reads.load() >= 1; }));
  ASSERT_TRUE(j->Transition(OwnerOf(r), IDOf(r), kStateQueued, {}, ""));
  // Tick until the waiter has seen it; each Advance runs the due timer.
  while (waiting.wait_for(0s) != std::future_status::ready) clock.Advance(kWaitTick);
  auto seen = waiting.get();
  ASSERT_TRUE(seen) << testkit::ErrorOf(seen);
  EXPECT_EQ(seen->State, kStateQueued);

  // A context that ends gives its error.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto never = std::async(std::launch::async, [&, ctx = ctx] {
    return j->Wait(ctx, OwnerOf(r), IDOf(r), [](const OperationRecord&) { return false; });
  });
  cancel();
  auto ended = never.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), base::ErrCanceled));
}

}  // namespace
}  // namespace attachsupervisor
