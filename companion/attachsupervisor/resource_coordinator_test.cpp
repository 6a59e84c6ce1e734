// The resource coordinator: canonical sets, admission caps, FIFO grants per
// resource, release, revocation, expiry by each owner's clock, the emergency
// stop, and a request whose context ends around its grant.
#include "companion/attachsupervisor/resource_coordinator.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/testing/manual_clock.h"
#include "companion/attachsupervisor/resource_coordinator_testing.h"
#include "testkit/error_assert.h"

namespace attachsupervisor {
namespace {

using namespace std::chrono_literals;
using Peer = ResourceCoordinatorTestPeer;
using Outcome = Peer::Outcome;

base::WallTime Ms(std::int64_t ms) { return base::WallTime::FromUnixMillis(ms); }
const base::WallTime kT0 = Ms(1750000000000);
const base::WallTime kExpiry = Ms(1750000060000);

AttachmentID Owner(int n) {
  AttachmentID::Array a{};
  a.fill(0x70);
  a[0] = static_cast<std::uint8_t>(n + 1);
  return AttachmentID(a);
}
OperationID Op(int n) {
  OperationID::Array a{};
  a.fill(0x0E);
  a[0] = static_cast<std::uint8_t>(n);
  a[1] = static_cast<std::uint8_t>(n >> 8);
  return OperationID(a);
}
std::vector<ResourceRef> Set(std::initializer_list<const char*> names, ResourceClass cls = 1) {
  std::vector<ResourceRef> out;
  for (const char* n : names) out.push_back({cls, n});
  return out;
}
std::vector<ResourceRef> Many(int n, const char* prefix) {
  std::vector<ResourceRef> out;
  for (int i = 0; i < n; ++i) out.push_back({2, std::string(prefix) + std::to_string(i)});
  return out;
}

class CoordinatorTest : public ::testing::Test {
 protected:
  base::Result<ResourceLease> Grab(int owner, int op, const std::vector<ResourceRef>& set,
                                   base::WallTime expiry = kExpiry) {
    return c_.Acquire(base::Context::Background(), Owner(owner), Op(op), set, expiry);
  }
  Peer::Waiter Queue(int owner, int op, const std::vector<ResourceRef>& set,
                     base::WallTime expiry = kExpiry) {
    return ASSERT_VALUE(Peer::Enqueue(c_, Owner(owner), Op(op), set, expiry));
  }
  Outcome State(const Peer::Waiter& w) { return Peer::State(c_, w); }

  base::ManualWallClock wall_{kT0};
  ResourceCoordinator c_{wall_};
};

TEST(CanonicalResourcesTest, Table) {
  std::string long256(256, 'n'), long257(257, 'n');
  struct Row {
    const char* name;
    std::vector<ResourceRef> in;
    base::Error want;
  };
  const Row rows[] = {
      {"empty", {}, ErrResourceSet},
      {"65 references", Many(65, "r"), ErrResourceSet},
      {"class 0", {{0, "a"}}, ErrResourceReference},
      {"class 9", {{9, "a"}}, ErrResourceReference},
      {"empty name", {{1, ""}}, ErrResourceReference},
      {"257 bytes", {{1, long257}}, ErrResourceReference},
      {"space", {{1, "a b"}}, ErrResourceNameNotVisibleASCII},
      {"tab", {{1, "a\tb"}}, ErrResourceNameNotVisibleASCII},
      {"DEL", {{1, "a\x7F"}}, ErrResourceNameNotVisibleASCII},
      {"non-ASCII letter", {{1, "caf\xC3\xA9"}}, ErrResourceNameNotVisibleASCII},
      {"first failure in the given order", {{9, "x"}, {1, "a b"}}, ErrResourceReference},
      {"duplicate apart", {{1, "a"}, {2, "a"}, {1, "a"}}, ErrDuplicateResource},
      {"duplicate adjacent", {{3, "z"}, {3, "z"}}, ErrDuplicateResource},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_RESULT_ERROR(canonicalResources(row.in), row.want);
  }

  EXPECT_EQ(ASSERT_VALUE(canonicalResources(Many(64, "r"))).size(), 64u);
  EXPECT_EQ(ASSERT_VALUE(canonicalResources(std::vector<ResourceRef>{{8, long256}})).size(), 1u);
  const std::vector<ResourceRef> in{{2, "b"}, {1, "z"}, {1, "B"}, {1, "a"}, {1, "!~"}};
  EXPECT_EQ(ASSERT_VALUE(canonicalResources(in)),
            (std::vector<ResourceRef>{{1, "!~"}, {1, "B"}, {1, "a"}, {1, "z"}, {2, "b"}}));
  EXPECT_EQ((ResourceRef{3, "printer"}).key(), "03:printer");
}

TEST_F(CoordinatorTest, AdmissionRefusals) {
  auto one = Set({"a"});
  EXPECT_RESULT_ERROR(c_.Acquire(base::Context::Background(), AttachmentID(), Op(1), one, kExpiry),
                      ErrResourceAcquisition);
  EXPECT_RESULT_ERROR(
      c_.Acquire(base::Context::Background(), Owner(0), OperationID(), one, kExpiry),
      ErrResourceAcquisition);
  EXPECT_RESULT_ERROR(Grab(0, 1, one, base::WallTime()), ErrResourceAcquisition);
  EXPECT_RESULT_ERROR(Grab(0, 1, {}), ErrResourceSet);
  // The owner's time must be before the expiry.
  EXPECT_RESULT_ERROR(Grab(0, 1, one, kT0), ErrResourceQuotaOrLifecycle);
  c_.setMaintenanceClock(Owner(5), [] { return base::WallTime(); });
  EXPECT_RESULT_ERROR(Grab(5, 1, one), ErrResourceQuotaOrLifecycle);

  // An owner holding 60 may ask for 4 more, not 5.
  ASSERT_TRUE(Grab(0, 1, Many(60, "held")));
  EXPECT_RESULT_ERROR(Grab(0, 2, Many(5, "more")), ErrResourceQuotaOrLifecycle);
  EXPECT_TRUE(Grab(0, 3, Many(4, "more")));
  EXPECT_RESULT_ERROR(Grab(0, 4, Set({"x"})), ErrResourceQuotaOrLifecycle);
  EXPECT_TRUE(Grab(1, 4, Set({"x"})));
  EXPECT_EQ(c_.waitingInventory().Held, 65);
}

TEST_F(CoordinatorTest, GrantsInArrivalOrderPerResource) {
  ASSERT_TRUE(Grab(9, 90, Set({"r"})));
  auto first = Queue(1, 1, Set({"r"}));
  auto second = Queue(2, 2, Set({"r"}));
  // Wants "t", which no earlier waiting request wants: granted at once.
  auto other = Queue(3, 3, Set({"t"}));
  // Wants a free resource, but an earlier waiting request wants "u" too.
  auto behind = Queue(4, 4, Set({"r", "u"}));
  auto blocked = Queue(5, 5, Set({"u"}));
  EXPECT_EQ(State(first), Outcome::kWaiting);
  EXPECT_EQ(State(second), Outcome::kWaiting);
  EXPECT_EQ(State(other), Outcome::kGranted);
  EXPECT_EQ(State(blocked), Outcome::kWaiting);
  EXPECT_EQ(c_.waitingInventory().Waiting, 4);

  ASSERT_FALSE(c_.Release(Owner(9), Op(90)));
  EXPECT_EQ(State(first), Outcome::kGranted);
  EXPECT_EQ(State(second), Outcome::kWaiting);
  auto lease = ASSERT_VALUE(Peer::Take(first));
  EXPECT_EQ(lease.Owner, Owner(1));
  EXPECT_EQ(lease.State, ResourceState::kHeld);
  EXPECT_EQ(lease.AcquiredAt, kT0);
  EXPECT_EQ(lease.ExpiresAt, kExpiry);

  // Withdrawn before its grant, the second lets the third through.
  EXPECT_ERROR(Peer::GiveUp(c_, second, base::ErrCanceled), base::ErrCanceled);
  ASSERT_FALSE(c_.Release(Owner(1), Op(1)));
  EXPECT_EQ(State(behind), Outcome::kGranted);
  EXPECT_EQ(State(blocked), Outcome::kWaiting);
  ASSERT_FALSE(c_.Release(Owner(4), Op(4)));
  EXPECT_EQ(State(blocked), Outcome::kGranted);
  EXPECT_EQ(c_.waitingInventory().Waiting, 0);
}

TEST_F(CoordinatorTest, ARealWaitEndsWithTheGrantOrTheContext) {
  ASSERT_TRUE(Grab(9, 90, Set({"r"})));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::optional<base::Result<ResourceLease>> granted, cancelled;
  std::jthread waitsForGrant([&] {
    granted = c_.Acquire(base::Context::Background(), Owner(1), Op(1), Set({"r"}), kExpiry);
  });
  std::jthread waitsForCancel(
      [&, ctx = ctx] { cancelled = c_.Acquire(ctx, Owner(2), Op(2), Set({"s", "r"}), kExpiry); });
  // Both queued (the second behind the first), then the second withdrawn.
  while (c_.waitingInventory().Waiting < 2) std::this_thread::yield();
  cancel();
  waitsForCancel.join();
  EXPECT_RESULT_ERROR(*cancelled, base::ErrCanceled);
  EXPECT_EQ(c_.waitingInventory().Waiting, 1);
  ASSERT_FALSE(c_.Release(Owner(9), Op(90)));
  waitsForGrant.join();
  ASSERT_TRUE(*granted) << granted->error();
  EXPECT_EQ((*granted)->Resources, Set({"r"}));
}

// A grant that lands after the wait gave up is given back, and only that
// lease: the operation's earlier lease stays held.
TEST_F(CoordinatorTest, WithdrawalAfterTheGrantReturnsOnlyThatLease) {
  ASSERT_TRUE(Grab(1, 1, Set({"first"})));
  ASSERT_TRUE(Grab(2, 2, Set({"second"})));
  auto late = Queue(1, 1, Set({"second"}));
  ASSERT_FALSE(c_.Release(Owner(2), Op(2)));
  ASSERT_EQ(State(late), Outcome::kGranted);
  EXPECT_ERROR(Peer::GiveUp(c_, late, base::ErrDeadlineExceeded), base::ErrDeadlineExceeded);

  auto mine = c_.Snapshot(Owner(1));
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].Resources, Set({"first"}));
  EXPECT_EQ(c_.waitingInventory().Held, 1);
  EXPECT_TRUE(Grab(3, 3, Set({"second"})));

  // A refusal that crossed the withdrawal is returned, and the operation's
  // earlier lease stays held.
  ASSERT_TRUE(Grab(4, 4, Set({"keep"})));
  auto expiring = Queue(4, 4, Set({"second"}), Ms(1750000001000));
  wall_.Set(Ms(1750000001000));
  ASSERT_FALSE(c_.Release(Owner(3), Op(3)));
  ASSERT_EQ(State(expiring), Outcome::kRefused);
  EXPECT_ERROR(Peer::GiveUp(c_, expiring, base::ErrCanceled), ErrResourceRequestExpired);
  EXPECT_EQ(c_.Snapshot(Owner(4)).size(), 1u);
}

// An operation whose resources are held under two owners: releasing it as
// one of them is refused and gives back nothing.
TEST_F(CoordinatorTest, ReleaseWithAMismatchedOwnerChangesNothing) {
  ASSERT_TRUE(Grab(1, 7, Set({"a"})));
  ASSERT_TRUE(Grab(2, 7, Set({"b"}, 2)));
  EXPECT_ERROR(c_.Release(Owner(1), Op(7)), ErrResourceOwner);
  EXPECT_EQ(c_.waitingInventory().Held, 2);
  ASSERT_EQ(c_.Snapshot(Owner(1)).size(), 1u);
  EXPECT_ERROR(c_.Release(Owner(1), Op(8)), ErrResourceLeaseNotFound);
}

TEST_F(CoordinatorTest, RevocationRefusesWaitersAndTakesBackLeases) {
  ASSERT_TRUE(Grab(1, 1, Set({"r"})));
  ASSERT_TRUE(Grab(1, 2, Set({"s"})));
  auto own = Queue(1, 3, Set({"r"}));
  auto other = Queue(2, 4, Set({"r"}));
  c_.RevokeAttachment(Owner(1));
  EXPECT_EQ(State(own), Outcome::kRefused);
  EXPECT_RESULT_ERROR(Peer::Take(own), ErrResourceRequestRevoked);
  EXPECT_EQ(State(other), Outcome::kGranted);
  EXPECT_TRUE(c_.Snapshot(Owner(1)).empty());
  EXPECT_ERROR(c_.Release(Owner(1), Op(1)), ErrResourceLeaseNotFound);
  // Its count is gone with it: a full 64 fits again.
  EXPECT_TRUE(Grab(1, 5, Many(64, "r")));
}

TEST_F(CoordinatorTest, ExpiryByEachOwnersClock) {
  ASSERT_TRUE(Grab(1, 1, Set({"a", "b", "c"}), Ms(1750000010000)));
  ASSERT_TRUE(Grab(2, 2, Set({"d"}), Ms(1750000020000)));
  auto waiting = Queue(3, 3, Set({"a"}), Ms(1750000010000));
  EXPECT_TRUE(c_.Expire(Ms(1750000009999)).empty());
  auto expired = c_.Expire(Ms(1750000010000));
  ASSERT_EQ(expired.size(), 1u);  // one lease of three resources, listed once
  EXPECT_EQ(expired[0].State, ResourceState::kExpired);
  EXPECT_EQ(expired[0].Resources.size(), 3u);
  EXPECT_EQ(State(waiting), Outcome::kRefused);
  EXPECT_RESULT_ERROR(Peer::Take(waiting), ErrResourceRequestExpired);
  EXPECT_EQ(c_.waitingInventory().Held, 1);

  // Owner 4's clock has no time; owner 5's first clock stays.
  ASSERT_TRUE(Grab(4, 4, Set({"e"})));
  ASSERT_TRUE(Grab(5, 5, Set({"f"})));
  c_.setMaintenanceClock(Owner(4), [] { return base::WallTime(); });
  c_.setMaintenanceClock(Owner(5), [] { return kT0; });
  c_.setMaintenanceClock(Owner(5), [] { return kExpiry; });
  auto byClock = c_.expireMaintenance();
  ASSERT_EQ(byClock.size(), 1u);
  EXPECT_EQ(byClock[0].Owner, Owner(4));
  EXPECT_EQ(c_.Snapshot(Owner(5)).size(), 1u);
  // A request whose time has run out when the dispatch reaches it.
  auto late = Queue(6, 6, Set({"f"}), Ms(1750000000500));
  wall_.Set(Ms(1750000000500));
  ASSERT_FALSE(c_.Release(Owner(2), Op(2)));
  EXPECT_RESULT_ERROR(Peer::Take(late), ErrResourceRequestExpired);
  // Revocation forgets the clock: a new one takes its place.
  c_.RevokeAttachment(Owner(5));
  c_.setMaintenanceClock(Owner(5), [] { return base::WallTime(); });
  EXPECT_RESULT_ERROR(Grab(5, 7, Set({"g"})), ErrResourceQuotaOrLifecycle);
}

TEST_F(CoordinatorTest, WaitingCapAndEmergencyStop) {
  ASSERT_TRUE(Grab(0, 1000, Set({"r"})));
  ASSERT_TRUE(Grab(0, 1001, Set({"s"})));
  std::vector<Peer::Waiter> waiters;
  for (int i = 0; i < kMaxWaitingResourceRequests; ++i)
    waiters.push_back(Queue(1 + i % 8, i, Set({"r"})));
  EXPECT_RESULT_ERROR(Peer::Enqueue(c_, Owner(9), Op(999), Set({"q"}), kExpiry),
                      ErrResourceQuotaOrLifecycle);
  EXPECT_EQ(c_.waitingInventory().Waiting, 256);

  auto orphaned = c_.EmergencyStop();
  ASSERT_EQ(orphaned.size(), 2u);
  for (const auto& lease : orphaned) EXPECT_EQ(lease.State, ResourceState::kOrphaned);
  for (const auto& w : waiters) EXPECT_RESULT_ERROR(Peer::Take(w), ErrResourceCoordinatorStopped);
  EXPECT_TRUE(c_.Snapshot(Owner(0)).empty());
  EXPECT_RESULT_ERROR(Grab(9, 1, Set({"q"})), ErrResourceQuotaOrLifecycle);
  // Housekeeping still works on the empty state.
  EXPECT_TRUE(c_.Expire(kExpiry).empty());
  EXPECT_ERROR(c_.Release(Owner(0), Op(1000)), ErrResourceLeaseNotFound);
  c_.RevokeAttachment(Owner(0));
  EXPECT_EQ(c_.waitingInventory().Held, 0);
  EXPECT_EQ(c_.waitingInventory().Waiting, 0);
}

}  // namespace
}  // namespace attachsupervisor
