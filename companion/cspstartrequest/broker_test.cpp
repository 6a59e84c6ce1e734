#include "companion/cspstartrequest/broker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "companion/cspstartrequest/vault_persistence_testing.h"

namespace cspstartrequest {
namespace {

using namespace testing_util;

// Counts its releases; may run a step of its own inside Release.
class CountingLease : public OperationAdmission {
 public:
  void Release() override {
    if (onRelease) onRelease();
    ++releases;
  }
  std::function<void()> onRelease;
  std::atomic<int> releases{0};
};

class BrokerTest : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    if (HasFatalFailure()) return;
    Build(At(kIssuedMS));
  }
  void Build(base::WallTime at) {
    broker.reset();
    auto b = NewAt(persistence.get(), 2, at);
    ASSERT_TRUE(b) << b.error();
    broker = std::move(*b);
  }
  // Submits request `key` of `owner` at its issue time (+ `late` ms).
  Record Submitted(std::uint8_t owner, std::uint16_t key, std::int64_t late = 0) {
    const Request r = SampleRequest(owner, key);
    auto s = broker->Submit(r, At(r.IssuedAtMS + late));
    EXPECT_TRUE(s) << s.error();
    return s ? s->Record : Record{};
  }
  static OperationID ID(const Record& r) { return *OperationID::FromBytes(r.OperationID); }
  static AttachmentID Owner(std::uint8_t b) { return Filled<32>(b); }

  std::unique_ptr<Broker> broker;
  const base::WallTime t1 = At(kIssuedMS + 1);
};

TEST_F(BrokerTest, DuplicateGivesTheSameOperation) {
  const Request r = SampleRequest(1, 1);
  auto lease1 = std::make_shared<CountingLease>();
  auto lease2 = std::make_shared<CountingLease>();
  auto first = ASSERT_VALUE(broker->SubmitWithAdmission(r, t1, lease1));
  auto second = ASSERT_VALUE(broker->SubmitWithAdmission(r, t1, lease2));
  EXPECT_FALSE(first.Submitted.Duplicate);
  EXPECT_TRUE(first.AdmissionKept);
  EXPECT_TRUE(second.Submitted.Duplicate);
  EXPECT_FALSE(second.AdmissionKept) << "the caller keeps the second lease";
  EXPECT_EQ(first.Submitted.Record.OperationID, second.Submitted.Record.OperationID);
  EXPECT_EQ(lease1->releases + lease2->releases, 0);

  // One capability more under the same key collides; another owner's same
  // key is another operation.
  cspstartrequest::Options more = SampleOptions();
  more.Capabilities->push_back("net.open");
  EXPECT_RESULT_ERROR(broker->Submit(SampleRequest(1, 1, 0, 300000, more), t1),
                      ErrIdempotencyCollision);
  auto other = ASSERT_VALUE(broker->Submit(SampleRequest(2, 1), t1));
  EXPECT_FALSE(other.Duplicate);
  EXPECT_NE(other.Record.OperationID, first.Submitted.Record.OperationID);

  // A second broker over the same vault finds the stored operation.
  auto b2 = ASSERT_VALUE(NewAt(persistence.get(), 2, t1));
  EXPECT_RESULT_ERROR(b2->Submit(SampleRequest(1, 1, 0, 300000, more), t1),
                      ErrIdempotencyCollision);
  auto again = ASSERT_VALUE(b2->Submit(r, t1));
  EXPECT_TRUE(again.Duplicate);
  EXPECT_EQ(again.Record.OperationID, first.Submitted.Record.OperationID);
}

TEST_F(BrokerTest, QuotaPerOwner) {
  const Record a = Submitted(1, 1);
  Submitted(1, 2);
  auto lease = std::make_shared<CountingLease>();
  auto third = broker->SubmitWithAdmission(SampleRequest(1, 3), t1, lease);
  EXPECT_RESULT_ERROR(third, ErrQuotaExceeded);
  EXPECT_EQ(lease->releases, 0) << "the caller still holds its lease";
  ASSERT_TRUE(broker->Deny(ID(a), "", t1));
  auto accepted = ASSERT_VALUE(broker->SubmitWithAdmission(SampleRequest(1, 3), t1, lease));
  EXPECT_TRUE(accepted.AdmissionKept);
}

TEST_F(BrokerTest, DuplicateAfterExpiryExpires) {
  const Record a = Submitted(1, 1);
  const base::WallTime late = At(a.Request.ExpiresAtMS + 5);
  auto again = ASSERT_VALUE(broker->Submit(a.Request, late));
  EXPECT_TRUE(again.Duplicate);
  EXPECT_EQ(again.Record.State, kExpired);
  EXPECT_EQ(again.Record.FailureCode, kCodeExpired);
  EXPECT_EQ(again.Record.Version, 2u);
  ASSERT_EQ(again.Record.Events.size(), 2u);
  EXPECT_EQ(again.Record.UpdatedAtMS, a.Request.ExpiresAtMS + 5);

  // An expired request stored nowhere is refused.
  EXPECT_RESULT_ERROR(broker->Submit(SampleRequest(1, 9), late), ErrRequestRejected);
  EXPECT_RESULT_ERROR(broker->Submit(a.Request, base::WallTime()), ErrRequestRejected);
}

TEST_F(BrokerTest, Transitions) {
  using Op = std::function<base::Result<Record>(Broker&, const OperationID&, base::WallTime)>;
  auto approve = [](Broker& b, const OperationID& id, base::WallTime t) {
    return b.Approve(id, SampleOptions(), t);
  };
  auto starting = [](Broker& b, const OperationID& id, base::WallTime t) {
    return b.MarkStarting(id, t);
  };
  auto connected = [](Broker& b, const OperationID& id, base::WallTime t) {
    return b.MarkConnected(id, t);
  };
  auto deny = [](std::string c) {
    return [c](Broker& b, const OperationID& id, base::WallTime t) { return b.Deny(id, c, t); };
  };
  auto reject = [](std::string c) {
    return [c](Broker& b, const OperationID& id, base::WallTime t) { return b.Reject(id, c, t); };
  };
  auto fail = [](std::string c) {
    return [c](Broker& b, const OperationID& id, base::WallTime t) { return b.Fail(id, c, t); };
  };
  auto unknown = [](std::string c) {
    return [c](Broker& b, const OperationID& id, base::WallTime t) {
      return b.OutcomeUnknown(id, c, t);
    };
  };
  auto cancel = [](std::string c) {
    return
        [c](Broker& b, const OperationID& id, base::WallTime t) { return b.CancelLocal(id, c, t); };
  };
  struct Case {
    const char* name;
    std::vector<Op> before;
    Op op;
    std::string_view state;  // empty: refused with `want`
    base::Error want;
    std::string_view code = "";
  };
  cspstartrequest::Options badEffective = SampleOptions();
  badEffective.LifetimeSeconds = 0;
  const std::vector<Case> cases = {
      {"approve", {}, approve, kApproved, {}},
      {"approve bad options",
       {},
       [&](Broker& b, const OperationID& id, base::WallTime t) {
         return b.Approve(id, badEffective, t);
       },
       "",
       ErrEffectiveOptions},
      {"deny without a code", {}, deny(""), kDenied, {}, kCodeUserDenied},
      {"deny with a code", {}, deny("TOO_LATE"), kDenied, {}, "TOO_LATE"},
      {"reject", {}, reject("POLICY"), kRejected, {}, "POLICY"},
      {"reject without a code", {}, reject(""), "", ErrRejectionCode},
      {"cancel pending", {}, cancel("LOCAL"), kCancelled, {}, "LOCAL"},
      {"cancel without a code", {}, cancel(""), "", ErrLocalCancelCode},
      {"starting", {approve}, starting, kStarting, {}},
      {"connected from approved", {approve}, connected, "", ErrTransitionRejected},
      {"fail approved", {approve}, fail("NO_ROUTE"), kFailed, {}, "NO_ROUTE"},
      {"fail without a code", {approve}, fail(""), "", ErrFailureCode},
      {"fail with a bad code", {approve}, fail("no-route"), "", ErrTransitionPersistence},
      {"cancel approved", {approve}, cancel("LOCAL"), kCancelled, {}, "LOCAL"},
      {"connected", {approve, starting}, connected, kConnected, {}},
      {"unknown", {approve, starting}, unknown("LOST"), kOutcomeUnknown, {}, "LOST"},
      {"unknown without a code", {approve, starting}, unknown(""), "", ErrUnknownOutcomeCode},
      {"unknown from pending", {}, unknown("LOST"), "", ErrTransitionRejected},
      {"out of connected", {approve, starting, connected}, fail("LATE"), "", ErrTransitionRejected},
      {"approve twice", {approve}, approve, "", ErrTransitionRejected},
  };
  std::uint16_t key = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++key;
    const Record r = Submitted(static_cast<std::uint8_t>(10 + key), key);
    const OperationID id = ID(r);
    for (const Op& step : c.before) ASSERT_TRUE(step(*broker, id, t1));
    const Record before = ASSERT_VALUE(broker->LocalStatus(id));
    auto got = c.op(*broker, id, t1);
    if (c.state.empty()) {
      EXPECT_RESULT_ERROR(got, c.want);
      EXPECT_EQ(ASSERT_VALUE(broker->LocalStatus(id)), before) << "nothing changes";
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->State, c.state);
    EXPECT_EQ(got->FailureCode, c.code);
    EXPECT_EQ(got->Version, before.Version + 1);
    EXPECT_EQ(ASSERT_VALUE(broker->LocalStatus(id)), *got);
  }
  EXPECT_RESULT_ERROR(broker->MarkStarting(IDOf(0, 0), t1), ErrUnavailable);
}

TEST_F(BrokerTest, DeadlineBindsOnlyTheDecision) {
  const Record a = Submitted(1, 1), b = Submitted(1, 2);
  const base::WallTime late = At(a.Request.ExpiresAtMS + 1);
  EXPECT_RESULT_ERROR(broker->Approve(ID(a), SampleOptions(), late), ErrExpired);
  ASSERT_TRUE(broker->Approve(ID(b), SampleOptions(), t1));
  ASSERT_TRUE(broker->MarkStarting(ID(b), late));
  auto done = ASSERT_VALUE(broker->MarkConnected(ID(b), late));
  EXPECT_EQ(done.State, kConnected);
}

TEST_F(BrokerTest, CancelByTheOwnerOnly) {
  const Record a = Submitted(1, 1);
  EXPECT_RESULT_ERROR(broker->Cancel(Owner(2), ID(a), t1), ErrOwnerRejected);
  auto cancelled = ASSERT_VALUE(broker->Cancel(Owner(1), ID(a), t1));
  EXPECT_EQ(cancelled.FailureCode, kCodeControllerCancelled);
}

TEST_F(BrokerTest, LeasesAreReleasedOnceAndOutsideTheLocks) {
  auto lease = std::make_shared<CountingLease>();
  // Release reads the broker: it would deadlock if called under its lock.
  lease->onRelease = [&] {
    (void)broker->LocalPending();
    (void)broker->LocalStatus(IDOf(0, 0));
  };
  auto s = ASSERT_VALUE(broker->SubmitWithAdmission(SampleRequest(1, 1), t1, lease));
  ASSERT_TRUE(s.AdmissionKept);
  const OperationID id = ID(s.Submitted.Record);
  ASSERT_TRUE(broker->Approve(id, SampleOptions(), t1));
  ASSERT_TRUE(broker->MarkStarting(id, t1));
  EXPECT_EQ(lease->releases, 0);
  ASSERT_TRUE(broker->MarkConnected(id, t1));
  EXPECT_EQ(lease->releases, 1);
  (void)broker->LocalStatus(id);
  (void)broker->Submit(s.Submitted.Record.Request, t1);
  EXPECT_EQ(lease->releases, 1);

  // Closing the vault releases the leases of operations still pending.
  auto pending = std::make_shared<CountingLease>();
  ASSERT_TRUE(broker->SubmitWithAdmission(SampleRequest(1, 2), t1, pending));
  ASSERT_FALSE(store.Close());
  EXPECT_EQ(pending->releases, 1);
  EXPECT_EQ(lease->releases, 1);
}

TEST_F(BrokerTest, StorageShowingATerminalStateReleasesTheLease) {
  auto lease = std::make_shared<CountingLease>();
  auto s = ASSERT_VALUE(broker->SubmitWithAdmission(SampleRequest(1, 1), t1, lease));
  // A writer that passes by the admission table settles it; the broker
  // learns it by reading.
  ASSERT_FALSE(persistence->CompareAndSwap(
      1, Moved(s.Submitted.Record, kDenied, kIssuedMS + 2, "USER_DENIED"), t1));
  EXPECT_EQ(lease->releases, 0);
  auto found = ASSERT_VALUE(broker->LocalByIdempotencyCurrent(Owner(1), KeyOf(1)));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->State, kDenied);
  EXPECT_EQ(lease->releases, 1);
  EXPECT_FALSE(ASSERT_VALUE(broker->LocalByIdempotencyCurrent(Owner(1), KeyOf(2))));
}

TEST_F(BrokerTest, MobileDetachBlocked) {
  const BootGeneration boot = Filled<16>(9);
  const std::vector<AttachmentID> one{Owner(1)};
  struct Case {
    const char* name;
    BootGeneration boot;
    std::vector<AttachmentID> targets;
    base::WallTime at;
    base::Error want;
  };
  const std::vector<Case> refusals = {
      {"zero boot", BootGeneration{}, one, t1, ErrDetachAuthority},
      {"no target", boot, {}, t1, ErrDetachAuthority},
      {"three targets", boot, {Owner(1), Owner(2), Owner(3)}, t1, ErrDetachAuthority},
      {"unset time", boot, one, base::WallTime(), ErrDetachAuthority},
      {"zero target", boot, {Owner(1), AttachmentID{}}, t1, ErrDetachTarget},
      {"repeated target", boot, {Owner(1), Owner(1)}, t1, ErrDetachTargetDuplicated},
  };
  for (const Case& c : refusals)
    EXPECT_RESULT_ERROR(broker->MobileDetachBlocked(c.boot, c.targets, c.at), c.want) << c.name;

  EXPECT_FALSE(ASSERT_VALUE(broker->MobileDetachBlocked(boot, one, t1)));
  const Record a = Submitted(1, 1), b = Submitted(2, 1), c = Submitted(3, 1);
  // Any owner's open operation blocks.
  EXPECT_TRUE(
      ASSERT_VALUE(broker->MobileDetachBlocked(boot, std::vector<AttachmentID>{Owner(7)}, t1)));
  ASSERT_TRUE(broker->Approve(ID(a), SampleOptions(), t1));
  ASSERT_TRUE(broker->MarkStarting(ID(a), t1));
  ASSERT_TRUE(broker->MarkConnected(ID(a), t1));
  ASSERT_TRUE(broker->Deny(ID(b), "", t1));
  ASSERT_EQ(ASSERT_VALUE(broker->Expire(At(c.Request.ExpiresAtMS + 1))), 1u);
  EXPECT_FALSE(ASSERT_VALUE(broker->MobileDetachBlocked(boot, one, t1)));

  const Record d = Submitted(4, 1);
  ASSERT_TRUE(broker->Approve(ID(d), SampleOptions(), t1));
  ASSERT_TRUE(broker->MarkStarting(ID(d), t1));
  ASSERT_TRUE(broker->OutcomeUnknown(ID(d), "LOST", t1));
  EXPECT_TRUE(ASSERT_VALUE(
      broker->MobileDetachBlocked(boot, std::vector<AttachmentID>{Owner(8), Owner(9)}, t1)));
}

}  // namespace
}  // namespace cspstartrequest
