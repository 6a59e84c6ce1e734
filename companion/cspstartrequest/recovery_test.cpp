// Construction over stored operations: settlement after a restart, the reads
// from storage, expiry and retention.
#include <gtest/gtest.h>

#include "companion/cspstartrequest/broker.h"
#include "companion/cspstartrequest/vault_persistence_testing.h"

namespace cspstartrequest {
namespace {

using namespace testing_util;

constexpr std::uint64_t kHourMS = 3600000;
constexpr std::uint64_t kDayMS = 24 * kHourMS;

// Hands out what it is given; for the broker's own checks of stored records.
class ListPersistence : public Persistence {
 public:
  base::Error CompareAndSwap(std::uint64_t, const Record&, base::WallTime) override {
    return base::Error::New("unused");
  }
  base::Error Create(const Record&, int, base::WallTime) override {
    return base::Error::New("unused");
  }
  base::Result<std::vector<Record>> LoadAll() override { return records; }
  std::shared_ptr<AdmissionOwners> admissionOwners() override { return owners; }

  std::vector<Record> records;
  std::shared_ptr<AdmissionOwners> owners = std::make_shared<AdmissionOwners>();
};

class RecoveryTest : public VaultTest {
 protected:
  // Stores `r` as created, then each later version of its history.
  void Store(const Record& r) {
    Record first = r;
    first.Events.resize(1);
    first.State = first.Events[0].State;
    first.FailureCode.clear();
    first.Version = 1;
    first.UpdatedAtMS = first.Events[0].TimestampMS;
    first.HasEffective = false;
    first.Effective = {};
    ASSERT_FALSE(persistence->Create(first, 2, At(first.UpdatedAtMS)));
    Record at = first;
    for (std::size_t i = 1; i < r.Events.size(); ++i) {
      at = Moved(at, r.Events[i].State, r.Events[i].TimestampMS, r.Events[i].Code);
      ASSERT_FALSE(persistence->CompareAndSwap(at.Version - 1, at, At(at.UpdatedAtMS)));
    }
  }
  Record Pending(std::uint8_t owner, std::uint16_t key, std::int64_t offset = 0) {
    return NewRecord(SampleRequest(owner, key, offset), IDOf(owner, key));
  }
  std::unique_ptr<Broker> Build(base::WallTime at) {
    auto b = NewAt(persistence.get(), 2, at);
    EXPECT_TRUE(b) << b.error();
    return b ? std::move(*b) : nullptr;
  }
  static OperationID ID(const Record& r) { return *OperationID::FromBytes(r.OperationID); }
};

TEST_F(RecoveryTest, ConstructionSettlesWhatTheLastProcessLeftOpen) {
  const std::uint64_t t = kIssuedMS;
  const std::uint64_t constructed = t + 400000;
  const Record expired = Pending(1, 1);
  const Record valid = Pending(2, 1, 300000);  // expires at t + 600000
  const Record approved = Moved(Pending(3, 1), kApproved, t + 10);
  const Record starting = Moved(Moved(Pending(4, 1), kApproved, t + 10), kStarting, t + 20);
  for (const Record& r : {expired, valid, approved, starting}) ASSERT_NO_FATAL_FAILURE(Store(r));
  const Record connected =
      Moved(Moved(Moved(Pending(5, 1), kApproved, t + 10), kStarting, t + 20), kConnected, t + 30);
  ASSERT_NO_FATAL_FAILURE(Store(connected));

  auto broker = Build(At(constructed));
  ASSERT_TRUE(broker);
  struct Want {
    const Record* before;
    std::string_view state, code;
  };
  int settled = 0;
  for (const Want& w :
       std::initializer_list<Want>{{&expired, kExpired, kCodeExpiredDuringRestart},
                                   {&approved, kCancelled, kCodeRestartedBeforeStart},
                                   {&starting, kOutcomeUnknown, kCodeUnknownAfterRestart},
                                   {&valid, kAwaitingUser, ""},
                                   {&connected, kConnected, ""}}) {
    const Record got = ASSERT_VALUE(broker->LocalStatus(ID(*w.before)));
    EXPECT_EQ(got.State, w.state);
    EXPECT_EQ(got.FailureCode, w.code);
    const bool moved = w.before->State != w.state;
    EXPECT_EQ(got.Events.size(), w.before->Events.size() + (moved ? 1 : 0)) << w.state;
    if (moved) {
      ++settled;
      EXPECT_EQ(got.Events.back().Code, w.code);
      EXPECT_EQ(got.UpdatedAtMS, constructed);
    }
  }
  EXPECT_EQ(settled, 3);
  // Nothing is left to settle.
  EXPECT_EQ(ASSERT_VALUE(broker->RecoverAfterProcessRestart(At(constructed))), 0u);
  EXPECT_RESULT_ERROR(broker->RecoverAfterProcessRestart(base::WallTime()), ErrRecoveryTime);
}

TEST_F(RecoveryTest, ClockSetBackStillStartsAndSettles) {
  const std::uint64_t t = kIssuedMS;
  const Record approved = Moved(Pending(3, 1), kApproved, t + 100);
  const Record starting = Moved(Moved(Pending(4, 1), kApproved, t + 100), kStarting, t + 200);
  ASSERT_NO_FATAL_FAILURE(Store(approved));
  ASSERT_NO_FATAL_FAILURE(Store(starting));
  ASSERT_NO_FATAL_FAILURE(Store(Pending(5, 1, 200)));

  const base::WallTime back = At(t - kHourMS);
  auto broker = Build(back);
  ASSERT_TRUE(broker) << "a clock set back must not keep the companion from starting";
  const Record cancelled = ASSERT_VALUE(broker->LocalStatus(ID(approved)));
  EXPECT_EQ(cancelled.State, kCancelled);
  EXPECT_EQ(cancelled.Events.back().TimestampMS, t + 100) << "never behind the history";
  EXPECT_EQ(cancelled.UpdatedAtMS, t + 100);
  const Record unknown = ASSERT_VALUE(broker->LocalStatus(ID(starting)));
  EXPECT_EQ(unknown.State, kOutcomeUnknown);
  EXPECT_EQ(unknown.UpdatedAtMS, t + 200);
  // The user's decisions keep their refusal of a time behind the history.
  EXPECT_RESULT_ERROR(broker->Approve(IDOf(5, 1), SampleOptions(), back), ErrTransitionPersistence);
}

TEST_F(RecoveryTest, TwoBrokersOverOneVault) {
  auto b1 = Build(At(kIssuedMS));
  const Request r = SampleRequest(1, 1);
  const Record a = ASSERT_VALUE(b1->Submit(r, At(kIssuedMS + 1))).Record;
  auto b2 = Build(At(kIssuedMS + 2));
  ASSERT_TRUE(b1->Approve(ID(a), SampleOptions(), At(kIssuedMS + 3)));
  // b2's cache is behind: its move conflicts until a read brings it up to date.
  EXPECT_RESULT_ERROR(b2->Deny(ID(a), "", At(kIssuedMS + 4)), ErrCASConflict);
  EXPECT_EQ(ASSERT_VALUE(b2->Status(Filled<32>(1), ID(a))).State, kApproved);
  EXPECT_TRUE(b2->MarkStarting(ID(a), At(kIssuedMS + 5)));
  // b1 now lags; its own read takes the newer record, never an older one.
  EXPECT_EQ(ASSERT_VALUE(b1->LocalStatus(ID(a))).State, kStarting);
}

TEST_F(RecoveryTest, ConstructionRefusals) {
  EXPECT_RESULT_ERROR(NewAt(persistence.get(), 0, At(kIssuedMS)), ErrBrokerConfiguration);
  EXPECT_RESULT_ERROR(NewAt(persistence.get(), 33, At(kIssuedMS)), ErrBrokerConfiguration);
  EXPECT_RESULT_ERROR(NewAt(nullptr, 2, At(kIssuedMS)), ErrBrokerConfiguration);
  EXPECT_RESULT_ERROR(NewAt(persistence.get(), 2, base::WallTime()), ErrRecoveryTime);

  ListPersistence list;
  Record bad = Pending(1, 1);
  bad.Version = 2;
  list.records = {bad};
  EXPECT_RESULT_ERROR(NewAt(&list, 2, At(kIssuedMS)), ErrRecoveryRejected);
  Record twin = Pending(1, 1);
  twin.OperationID = base::NullableBytes(IDOf(9, 9).view());
  list.records = {Pending(1, 1), twin};
  EXPECT_RESULT_ERROR(NewAt(&list, 2, At(kIssuedMS)), ErrDuplicateRecovered);
  list.owners = nullptr;
  EXPECT_RESULT_ERROR(NewAt(&list, 2, At(kIssuedMS)), ErrAdmissionUnavailable);
}

TEST_F(RecoveryTest, ReadsAndExpiry) {
  auto broker = Build(At(kIssuedMS));
  const Record a = ASSERT_VALUE(broker->Submit(SampleRequest(1, 1), At(kIssuedMS))).Record;
  // The same millisecond: listed by identifier.
  const Record b = ASSERT_VALUE(broker->Submit(SampleRequest(2, 1), At(kIssuedMS))).Record;
  ASSERT_TRUE(broker->Approve(ID(a), SampleOptions(), At(kIssuedMS + 1)));

  EXPECT_RESULT_ERROR(broker->Status(Filled<32>(2), ID(a)), ErrOwnerRejected);
  EXPECT_RESULT_ERROR(broker->Status(Filled<32>(1), IDOf(7, 7)), ErrOwnerRejected);
  EXPECT_RESULT_ERROR(broker->LocalStatus(IDOf(7, 7)), ErrUnavailable);
  const auto all = ASSERT_VALUE(broker->Events(Filled<32>(1), ID(a), 0));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].State, kApproved);
  EXPECT_EQ(ASSERT_VALUE(broker->Events(Filled<32>(1), ID(a), 1)).size(), 1u);
  EXPECT_TRUE(ASSERT_VALUE(broker->Events(Filled<32>(1), ID(a), 2)).empty());
  EXPECT_RESULT_ERROR(broker->Events(Filled<32>(2), ID(a), 0), ErrOwnerRejected);

  const Record c = ASSERT_VALUE(broker->Submit(SampleRequest(1, 2), At(kIssuedMS))).Record;
  auto pending = broker->LocalPending();
  ASSERT_EQ(pending.size(), 2u);
  const bool bFirst =
      std::ranges::lexicographical_compare(b.OperationID.view(), c.OperationID.view());
  EXPECT_EQ(pending[0].OperationID, bFirst ? b.OperationID : c.OperationID);
  EXPECT_EQ(pending[1].OperationID, bFirst ? c.OperationID : b.OperationID);

  // Past the deadline, still listed until Expire runs.
  const base::WallTime late = At(kIssuedMS + 300001);
  EXPECT_EQ(broker->LocalPending().size(), 2u);
  EXPECT_EQ(ASSERT_VALUE(broker->Expire(late)), 2u);
  EXPECT_EQ(ASSERT_VALUE(broker->Expire(late)), 0u);
  EXPECT_TRUE(broker->LocalPending().empty());
  EXPECT_EQ(ASSERT_VALUE(broker->LocalStatus(ID(b))).FailureCode, kCodeExpired);
}

TEST_F(RecoveryTest, IdempotencyLookupTakesInAStoredOperation) {
  ASSERT_NO_FATAL_FAILURE(Store(Pending(1, 1)));
  auto broker = Build(At(kIssuedMS));
  ASSERT_NO_FATAL_FAILURE(Store(Pending(1, 2)));  // after construction: not cached
  auto found = ASSERT_VALUE(broker->LocalByIdempotencyCurrent(Filled<32>(1), KeyOf(2)));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->OperationID, base::NullableBytes(IDOf(1, 2).view()));
  EXPECT_TRUE(broker->LocalByIdempotency(Filled<32>(1), KeyOf(2)));
  EXPECT_EQ(broker->LocalPending().size(), 2u) << "entered into the cache";
}

TEST_F(RecoveryTest, RetentionKeepsARequestARepeatCouldStillMatch) {
  // Issued two days ahead of the broker's clock: settled long ago by its last
  // event, but a repeat is not past its expiry yet.
  const Request ahead = SampleRequest(1, 1, static_cast<std::int64_t>(2 * kDayMS));
  auto broker = Build(At(kIssuedMS));
  const Record a = ASSERT_VALUE(broker->Submit(ahead, At(kIssuedMS))).Record;
  ASSERT_TRUE(broker->Deny(ID(a), "", At(kIssuedMS + 1)));

  const base::WallTime later = At(kIssuedMS + kDayMS + kHourMS);
  broker = Build(later);
  ASSERT_TRUE(broker);
  EXPECT_TRUE(HasStart(a));
  auto again = ASSERT_VALUE(broker->Submit(ahead, later));
  EXPECT_TRUE(again.Duplicate) << "a repeat never starts a second operation";
  EXPECT_EQ(again.Record.State, kDenied);
}

// A vault in memory: thousands of commits.
class RetentionTest : public RecoveryTest {
 public:
  RetentionTest() { memoryRoot = std::make_shared<cspvault::MemoryRootIO>(); }

  // Request `n` of agent `agent` (of up to 65536), issued at `issuedMS`.
  static Request RequestOf(std::uint16_t agent, std::uint16_t n, std::uint64_t issuedMS) {
    Requester who = SampleRequester();
    auto id = Filled<32>(0x70);
    id[0] = static_cast<std::uint8_t>(agent >> 8);
    id[1] = static_cast<std::uint8_t>(agent);
    who.AttachmentID = base::NullableBytes(base::ByteView(id));
    auto r = NewRequest(who, KeyOf(n), 7, Filled<32>(0x44), SampleOptions(), At(issuedMS),
                        At(issuedMS + 300000));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Request{};
  }
  static AttachmentID OwnerOf(const Request& r) {
    AttachmentID owner{};
    std::ranges::copy(r.Requester.AttachmentID.view(), owner.begin());
    return owner;
  }
  // Live vault records of the start requests: start and quota records.
  std::size_t Share() const {
    auto m = store.Manifest();
    std::size_t n = 0;
    for (const auto& e : m.Entries.value_or(std::vector<cspvault::ManifestEntry>{}))
      n += e.Purpose.text() == kStartRecordPurpose || e.Purpose.text() == kQuotaRecordPurpose;
    return n;
  }
  // A record of the rest of the companion.
  static cspvault::RecordID OtherID(std::size_t n) {
    cspvault::RecordID id{};
    id.fill(0xE0);
    id[30] = static_cast<std::uint8_t>(n >> 8);
    id[31] = static_cast<std::uint8_t>(n);
    return id;
  }
};

TEST_F(RetentionTest, ManyRequestsOverDaysNeverFillTheVault) {
  const std::uint64_t start = kIssuedMS;
  const std::uint64_t step = 20 * kDayMS / 1000;
  auto broker = Build(At(start));
  // One start of unknown outcome, kept (it is the only one): it blocks a phone detach.
  const Request unknownReq = RequestOf(9999, 1, start);
  const OperationID unknown = ID(ASSERT_VALUE(broker->Submit(unknownReq, At(start))).Record);
  ASSERT_TRUE(broker->Approve(unknown, SampleOptions(), At(start)));
  ASSERT_TRUE(broker->MarkStarting(unknown, At(start)));
  ASSERT_TRUE(broker->OutcomeUnknown(unknown, "LOST", At(start)));

  std::size_t most = 0;
  const Request firstReq = RequestOf(0, 0, start + step);
  for (std::uint16_t i = 0; i < 1000; ++i) {
    const std::uint64_t at = start + step * (i + 1u);
    const Request r = i == 0 ? firstReq : RequestOf(i % 300, i, at);
    auto s = broker->Submit(r, At(at));
    ASSERT_TRUE(s) << "request " << i << ": " << s.error();
    ASSERT_TRUE(broker->Deny(*OperationID::FromBytes(s->Record.OperationID), "", At(at + 1)));
    most = std::max(most, Live());
    if (i % 250 == 249) broker = Build(At(at + 2));  // a restart now and then
    ASSERT_TRUE(broker);
  }
  EXPECT_LE(most, cspvault::kMaxManifestEntries - kFreeRecordSlots + 2);

  const std::uint64_t end = start + step * 1001;
  broker = Build(At(end));
  ASSERT_TRUE(broker);
  EXPECT_EQ(ASSERT_VALUE(broker->LocalStatus(unknown)).State, kOutcomeUnknown);
  EXPECT_TRUE(ASSERT_VALUE(broker->MobileDetachBlocked(
      Filled<16>(1), std::vector<AttachmentID>{Filled<32>(1)}, At(end))));

  // A repeat of a request long deleted is refused and stores nothing.
  const std::size_t live = Live();
  EXPECT_RESULT_ERROR(broker->Submit(firstReq, At(end)), ErrRequestRejected);
  EXPECT_EQ(Live(), live);
  AttachmentID owner{};
  std::ranges::copy(firstReq.Requester.AttachmentID.view(), owner.begin());
  EXPECT_FALSE(ASSERT_VALUE(broker->LocalByIdempotencyCurrent(owner, KeyOf(0))));
}

TEST_F(RetentionTest, AnHourOfRequestsFromManyAgentsKeepsToItsShare) {
  // 1,000 requests within one hour from 300 agents, one every 3.6 s, each
  // deciding differently; the phone lists the pending prompts before every
  // request, and a few starts never report back. Once over an otherwise empty
  // vault, once over a vault whose other owners hold every live record but
  // the start requests' share and one they write and drop between requests.
  for (const bool crowded : {false, true}) {
    SCOPED_TRACE(crowded ? "crowded vault" : "empty vault");
    memoryRoot = std::make_shared<cspvault::MemoryRootIO>();
    ASSERT_NO_FATAL_FAILURE(FreshVault());
    const std::size_t others = crowded ? cspvault::kMaxManifestEntries - kStartRecordShare - 1 : 0;
    for (std::size_t n = 0; n < others; ++n)
      ASSERT_FALSE(RawPut(OtherID(n), "relay_state_chunk", 1, base::Bytes{1}));

    const std::uint64_t start = kIssuedMS;
    auto broker = Build(At(start));
    std::size_t most = 0, unknown = 0;
    for (std::uint16_t i = 0; i < 1000; ++i) {
      const std::uint64_t at = start + 3600ull * i;
      ASSERT_TRUE(broker->Expire(At(at)));
      const Request r = RequestOf(i % 300, i, at);
      auto s = broker->Submit(r, At(at));
      ASSERT_TRUE(s) << "request " << i << ": " << s.error();
      const OperationID id = ID(s->Record);
      const base::WallTime decided = At(at + 1000);
      if (i % 250 == 7) {
        ASSERT_TRUE(broker->Approve(id, SampleOptions(), decided));
        ASSERT_TRUE(broker->MarkStarting(id, decided));
        ASSERT_TRUE(broker->OutcomeUnknown(id, "LOST", decided));
        ++unknown;
      } else if (i % 10 == 0) {
        // Left to expire.
      } else if (i % 4 == 0) {
        ASSERT_TRUE(broker->Deny(id, "", decided));
      } else if (i % 4 == 1) {
        ASSERT_TRUE(broker->Approve(id, SampleOptions(), decided));
        ASSERT_TRUE(broker->MarkStarting(id, decided));
        ASSERT_TRUE(broker->MarkConnected(id, decided));
      } else if (i % 4 == 2) {
        ASSERT_TRUE(broker->Cancel(OwnerOf(r), id, decided));
      } else {
        ASSERT_TRUE(broker->Reject(id, "POLICY", decided));
      }
      most = std::max(most, Share());
      ASSERT_LE(Live(), cspvault::kMaxManifestEntries);
      if (crowded) {
        // The others' commits keep succeeding beside the start requests.
        const cspvault::RecordID extra = OtherID(others);
        base::Error put = RawPut(extra, "relay_state_chunk", 1, base::Bytes{2});
        ASSERT_FALSE(put) << "request " << i << ": " << put;
        cspvault::Transaction drop;
        drop.Deletes = {extra};
        ASSERT_FALSE(store.Commit(drop));
        const std::vector<cspvault::TombstoneEligibility> collect = {
            {extra, cspvault::Purpose("relay_state_chunk"), At(1000)}};
        ASSERT_FALSE(store.CollectGarbage(collect, At(at)));
      }
      if (i % 250 == 249) broker = Build(At(at + 2000));  // a restart now and then
      ASSERT_TRUE(broker);
    }
    EXPECT_LE(most, kStartRecordShare);
    EXPECT_EQ(unknown, 4u);
    // Unknown outcomes below their bound stay: they still block a phone detach.
    EXPECT_TRUE(ASSERT_VALUE(broker->MobileDetachBlocked(
        Filled<16>(1), std::vector<AttachmentID>{Filled<32>(1)}, At(start + 3600000))));
  }
}

TEST_F(RetentionTest, ACreateKeepsTheNewestSettledRequests) {
  auto broker = Build(At(kIssuedMS));
  std::vector<Request> requests;
  std::vector<OperationID> ids;
  // One more than a create finds before it deletes, each from its own owner.
  for (std::uint16_t n = 0; n <= kMaxSettledRecords; ++n) {
    const std::uint64_t at = kIssuedMS + 1000ull * n;
    requests.push_back(RequestOf(n, 1, at));
    const Record r = ASSERT_VALUE(broker->Submit(requests.back(), At(at))).Record;
    ids.push_back(ID(r));
    ASSERT_TRUE(broker->Deny(ids.back(), "", At(at + 1)));
  }
  // Seen by the last create: all but the newest kSettledKeptByPrune went,
  // with their owners' quota records.
  const std::size_t gone = kMaxSettledRecords - kSettledKeptByPrune;
  for (std::size_t n = 0; n < ids.size(); ++n) {
    SCOPED_TRACE(n);
    const bool kept = n >= gone;
    EXPECT_EQ(store.Get(startRecordID(requests[n].Requester.AttachmentID, KeyOf(1))).second, kept);
    EXPECT_EQ(store.Get(quotaRecordID(requests[n].Requester.AttachmentID)).second, kept);
    auto status = broker->LocalStatus(ids[n]);
    EXPECT_EQ(status.has_value(), kept) << "the broker's cache follows the vault";
  }
  EXPECT_EQ(Share(), 2 * (kSettledKeptByPrune + 1));
  const auto tombstones = store.Manifest().Tombstones;
  EXPECT_TRUE(!tombstones || tombstones->empty());
}

TEST_F(RetentionTest, UnknownOutcomesOverAMonthNeverShutAgentsOut) {
  // Over 30 days, 16 starts never report back: half lose their commit reply,
  // half are under way when the companion restarts. None of them holds a
  // prompt slot, and a new agent is still heard; the oldest make way once
  // there are kMaxUnknownRecords of them, and a phone detach stays blocked.
  const std::uint64_t start = kIssuedMS;
  const std::uint64_t spacing = 30 * kDayMS / kMaxUnknownRecords;
  auto broker = Build(At(start));
  std::vector<OperationID> unknown;
  for (std::uint16_t n = 0; n < kMaxUnknownRecords; ++n) {
    const std::uint64_t at = start + spacing * n;
    const OperationID id = ID(ASSERT_VALUE(broker->Submit(RequestOf(n, 1, at), At(at))).Record);
    ASSERT_TRUE(broker->Approve(id, SampleOptions(), At(at + 1)));
    ASSERT_TRUE(broker->MarkStarting(id, At(at + 2)));
    if (n % 2 == 0)
      ASSERT_TRUE(broker->OutcomeUnknown(id, "COMMIT_REPLY_LOST", At(at + 3)));
    else
      broker = Build(At(at + 3));  // a restart while it starts
    ASSERT_TRUE(broker);
    EXPECT_EQ(ASSERT_VALUE(broker->LocalStatus(id)).State, kOutcomeUnknown);
    unknown.push_back(id);
  }

  const std::uint64_t later = start + 30 * kDayMS;
  broker = Build(At(later));
  ASSERT_TRUE(broker);
  auto fresh = broker->Submit(RequestOf(1000, 1, later), At(later));
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->Record.State, kAwaitingUser);
  // An agent that had a start of unknown outcome is heard again too.
  ASSERT_TRUE(broker->Submit(RequestOf(0, 2, later), At(later)));

  for (std::size_t n = 0; n < unknown.size(); ++n) {
    SCOPED_TRACE(n);
    const bool kept = n >= kMaxUnknownRecords - kUnknownKeptByPrune;
    EXPECT_EQ(broker->LocalStatus(unknown[n]).has_value(), kept) << "the oldest made way";
  }
  EXPECT_LE(Share(), kStartRecordShare);
  EXPECT_TRUE(ASSERT_VALUE(broker->MobileDetachBlocked(
      Filled<16>(1), std::vector<AttachmentID>{Filled<32>(1)}, At(later))));

  // What the deleted ones asked for may be running: a repeat of one, made
  // afresh as the start service makes a request it finds no record of, is
  // no new prompt, after a restart too.
  for (int restarted = 0; restarted < 2; ++restarted) {
    SCOPED_TRACE(restarted);
    if (restarted) broker = Build(At(later + 1));
    ASSERT_TRUE(broker);
    for (std::uint16_t n : {0, 1, 7}) {
      SCOPED_TRACE(n);
      EXPECT_RESULT_ERROR(broker->Submit(RequestOf(n, 1, later), At(later + 1)),
                          ErrPersistenceConflict);
      EXPECT_FALSE(
          store.Get(startRecordID(RequestOf(n, 1, later).Requester.AttachmentID, KeyOf(1))).second);
    }
  }
  // A new key of the same agent is a new request.
  ASSERT_TRUE(broker->Submit(RequestOf(1, 3, later), At(later + 1)));
}

TEST_F(RetentionTest, AgentsAtTheirQuotaLeaveRoomForAnother) {
  // Eight agents each hold the product's two prompts; a ninth is heard, and
  // each of the eight is held by its own quota only.
  auto broker = Build(At(kIssuedMS));
  const base::WallTime now = At(kIssuedMS);
  for (std::uint16_t agent = 1; agent <= 8; ++agent)
    for (std::uint16_t n = 1; n <= 2; ++n)
      ASSERT_TRUE(broker->Submit(RequestOf(agent, n, kIssuedMS), now)) << agent << "/" << n;
  auto ninth = broker->Submit(RequestOf(9, 1, kIssuedMS), now);
  ASSERT_TRUE(ninth) << ninth.error();
  EXPECT_FALSE(ninth->Duplicate);
  EXPECT_RESULT_ERROR(broker->Submit(RequestOf(1, 3, kIssuedMS), now), ErrQuotaExceeded);
}

TEST_F(RetentionTest, OpenRequestsOfAllOwnersKeepToTheirShare) {
  // Nobody answers: each owner is within its own quota, and all of them
  // together hold no more than kMaxOpenRecords; an unknown outcome holds no
  // place among them.
  auto broker = Build(At(kIssuedMS));
  const base::WallTime now = At(kIssuedMS);
  const OperationID unknown =
      ID(ASSERT_VALUE(broker->Submit(RequestOf(500, 1, kIssuedMS), now)).Record);
  ASSERT_TRUE(broker->Approve(unknown, SampleOptions(), now));
  ASSERT_TRUE(broker->MarkStarting(unknown, now));
  ASSERT_TRUE(broker->OutcomeUnknown(unknown, "LOST", now));
  std::vector<OperationID> open;
  for (std::uint16_t n = 0; n < kMaxOpenRecords; ++n)
    open.push_back(
        ID(ASSERT_VALUE(broker->Submit(RequestOf(n / 2, n % 2 + 1, kIssuedMS), now)).Record));
  const std::size_t share = Share();
  EXPECT_RESULT_ERROR(broker->Submit(RequestOf(100, 1, kIssuedMS), now), ErrQuotaExceeded);
  EXPECT_EQ(Share(), share) << "a refused request stores nothing";
  EXPECT_EQ(ErrQuotaExceeded.Message(), "START_PROMPT_QUOTA_EXCEEDED");
  EXPECT_LE(share, kStartRecordShare);

  // A decision frees a place.
  ASSERT_TRUE(broker->Deny(open[0], "", now));
  auto again = ASSERT_VALUE(broker->Submit(RequestOf(100, 1, kIssuedMS), now));
  EXPECT_FALSE(again.Duplicate);
  EXPECT_RESULT_ERROR(broker->Submit(RequestOf(101, 1, kIssuedMS), now), ErrQuotaExceeded);
}

}  // namespace
}  // namespace cspstartrequest
