#include "companion/cmd/qs-companion/instancelease/instance_lease.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/sync.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/internal/platform/lock.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/silent_clients.h"

namespace instancelease {
namespace {

const std::string kBuildA(64, 'a');
const std::string kBuildB(64, 'b');

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One raw request to `endpoint`, the writing side then ended when asked;
// what the owner answered before it closed.
std::string RawRequest(const std::string& endpoint, std::string_view request,
                       bool endInput = false) {
  auto address = loopbackEndpoint(endpoint);
  if (!address) return "(bad endpoint)";
  auto conn = cspcarrier::DialTCP(base::Context::Background(), *address);
  if (!conn) return "(no connection)";
  (void)base::WriteAll(**conn, base::AsBytes(request));
  if (endInput) (void)(*conn)->CloseWrite();
  std::string answer;
  char buf[256];
  for (;;) {
    base::IOResult r =
        (*conn)->Read(base::MutableByteView(reinterpret_cast<std::uint8_t*>(buf), sizeof buf));
    answer.append(buf, r.n);
    if (r.err) break;
  }
  return answer;
}

class InstanceLeaseTest : public testing::Test {
 protected:
  std::string Dir() const { return scratch_ / "cache/QuorvelStack/companion"; }
  std::string LockPath() const { return Dir() + "/instance.lock"; }

  std::unique_ptr<canonicalInstanceLease> Own(std::string_view build, ReopenHook hook = {}) {
    auto acquired = acquireCanonicalInstanceAtWithMobileStart(Dir(), build, std::move(hook), false);
    if (!acquired) {
      ADD_FAILURE() << acquired.error();
      return nullptr;
    }
    EXPECT_FALSE(acquired->reopened);
    return std::move(acquired->lease);
  }

  platform::ScratchDir scratch_;
};

TEST_F(InstanceLeaseTest, OwnerPublishesItsRecordInAPrivateFile) {
  auto lease = Own(kBuildA);
  ASSERT_NE(lease, nullptr);
  struct stat dir{}, file{};
  ASSERT_EQ(::stat(Dir().c_str(), &dir), 0);
  ASSERT_EQ(::stat(LockPath().c_str(), &file), 0);
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  EXPECT_EQ(file.st_mode & 07777, 0600u);

  const std::string bytes = ReadFile(LockPath());
  auto record = parseCanonicalInstanceRecord(bytes);
  ASSERT_TRUE(record) << record.error() << " " << bytes;
  EXPECT_EQ(record->artifactSet, kBuildA);
  EXPECT_EQ(record->token, lease->token());
  EXPECT_EQ(record->endpoint, lease->endpoint());
  EXPECT_TRUE(record->endpoint.starts_with("127.0.0.1:"));
  EXPECT_EQ(record->pid, ::getpid());
  EXPECT_EQ(bytes, *encodeCanonicalInstanceRecord(*record));

  lease->Close();
  lease->Close();  // once only
  EXPECT_EQ(ReadFile(LockPath()), "");
  // Released: the next start owns it.
  EXPECT_NE(Own(kBuildB), nullptr);
}

TEST_F(InstanceLeaseTest, ASecondStartMeetsTheOwner) {
  struct Case {
    std::string name;
    std::string build;
    bool hookFails;
    bool noHook;
    bool reopened;
    std::string error;  // empty for success
  };
  const Case cases[] = {
      {"same build", kBuildA, false, false, true, ""},
      {"failing hook", kBuildA, true, false, false,
       "the canonical Companion is active but its window could not be reopened"},
      {"no hook", kBuildA, false, true, false,
       "the canonical Companion is active but its window could not be reopened"},
      {"other build", kBuildB, false, false, false,
       "another Companion artifact is already running (active aaaaaaaaaaaa, requested "
       "bbbbbbbbbbbb)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    ReopenHook hook;
    if (!c.noHook) {
      hook = [&calls, fails = c.hookFails]() -> base::Error {
        ++calls;
        return fails ? base::Error::New("no window") : base::Error();
      };
    }
    auto owner = Own(kBuildA, hook);
    ASSERT_NE(owner, nullptr);
    auto second = acquireCanonicalInstanceAtWithMobileStart(Dir(), c.build, {}, false);
    if (c.error.empty()) {
      ASSERT_TRUE(second) << second.error();
      EXPECT_EQ(second->reopened, c.reopened);
      EXPECT_EQ(second->lease, nullptr);
    } else {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().Message(), c.error);
    }
    EXPECT_EQ(calls.load(), c.build == kBuildA && !c.noHook ? 1 : 0);
  }
}

TEST_F(InstanceLeaseTest, AnOtherBuildTakesOverFromAnOwnerLeavingMeanwhile) {
  auto owner = Own(kBuildA);
  ASSERT_NE(owner, nullptr);
  base::Signal started;
  base::Result<AcquiredInstance> second = base::Fail(base::Error::New("not run"));
  std::thread t([&] {
    started.Notify();
    second = acquireCanonicalInstanceAtWithMobileStart(Dir(), kBuildB, {}, false);
  });
  (void)started.Wait(base::Context::Background());
  owner->Close();  // within the 2 s the new start waits (or before it looked)
  t.join();
  ASSERT_TRUE(second) << second.error();
  ASSERT_NE(second->lease, nullptr);
  auto record = parseCanonicalInstanceRecord(ReadFile(LockPath()));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->artifactSet, kBuildB);
}

TEST_F(InstanceLeaseTest, AHeldLockWithoutAValidRecordIsUnavailable) {
  for (const std::string& content : {std::string(), std::string("{\"format\":\"other\"}\n")}) {
    auto owner = Own(kBuildA);  // makes the directory and the file
    ASSERT_NE(owner, nullptr);
    owner->Close();
    // A holder that never writes a valid record.
    const int fd = ::open(LockPath().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0),
              static_cast<ssize_t>(content.size()));
    ASSERT_TRUE(*platform::TryLockByte(fd, kInstanceLockOffset, platform::LockMode::kExclusive));
    auto second = acquireCanonicalInstanceAtWithMobileStart(Dir(), kBuildA, {}, false);
    ::close(fd);
    ASSERT_FALSE(second);
    EXPECT_TRUE(testkit::IsError(second.error(), ErrInstanceMetadataUnavailable));
  }
}

// A holder that leaves while the next start waits for its record hands the
// lock over, rather than the start reporting the record unavailable. The
// start is known to be waiting once it has read the holder's unfinished
// record (an inotify read event on the lock file).
TEST_F(InstanceLeaseTest, AHolderLeavingBeforeItsRecordIsValidHandsOver) {
  auto made = Own(kBuildA);
  ASSERT_NE(made, nullptr);
  made->Close();
  const int fd = ::open(LockPath().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string unfinished = "{\"format\":\"quorvel-stack-companion-instance-v1\"";
  ASSERT_EQ(::pwrite(fd, unfinished.data(), unfinished.size(), 0),
            static_cast<ssize_t>(unfinished.size()));
  ASSERT_TRUE(*platform::TryLockByte(fd, kInstanceLockOffset, platform::LockMode::kExclusive));
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, LockPath().c_str(), IN_ACCESS), 0);

  base::Result<AcquiredInstance> next = base::Fail(base::Error::New("not run"));
  std::thread t(
      [&] { next = acquireCanonicalInstanceAtWithMobileStart(Dir(), kBuildA, {}, false); });
  alignas(struct inotify_event) char event[sizeof(struct inotify_event) + 256];
  EXPECT_GT(::read(watch, event, sizeof event), 0);  // the start read the record
  ::close(fd);                                       // the holder leaves
  t.join();
  ::close(watch);
  ASSERT_TRUE(next) << next.error();
  EXPECT_NE(next->lease, nullptr);
}

TEST_F(InstanceLeaseTest, TheOwnerAnswersOnlyItsToken) {
  std::atomic<int> reopens{0};
  auto owner = Own(kBuildA, [&]() -> base::Error {
    ++reopens;
    return {};
  });
  ASSERT_NE(owner, nullptr);
  const std::string token = owner->token();
  std::string wrong = token;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Case {
    std::string request;
    std::string answer;
    bool endInput = false;
  };
  const Case cases[] = {
      {token + "\n", "reopened\n"},
      {token, "reopened\n", true},  // the peer's end completes the request
      {wrong + "\n", ""},
      {token.substr(0, 63) + "\n", ""},
      {token + " other\n", ""},
      {token + " yield extra\n", ""},
      {token + " yield\n", "active\n"},  // no parked-yield hook
      {"\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RawRequest(owner->endpoint(), c.request, c.endInput), c.answer) << c.request;
  }
  EXPECT_EQ(reopens.load(), 2);

  // Served one after another: a peer that sends nothing holds the listener
  // only until its 2 s are over, and the next request is answered.
  EXPECT_EQ(RawRequest(owner->endpoint(), ""), "");
  EXPECT_EQ(RawRequest(owner->endpoint(), token + "\n"), "reopened\n");
}

// Clients that connect and send nothing, held open and reopened each time the
// owner closes one, never keep a second start's reopen request (2 s for the
// whole exchange) from its answer, nor a Mobile start's yield request. With
// more of them than the owner reads at once, newcomers arrive all the time: a
// request whose line comes a moment after its connection was accepted (its
// client lost the processor in between, as on a busy machine) must not be
// closed for one, so each crowd is met several times.
TEST_F(InstanceLeaseTest, SilentClientsNeverHoldBackACorrectRequest) {
  std::atomic<int> reopens{0};
  auto owner = Own(kBuildA, [&]() -> base::Error {
    ++reopens;
    return {};
  });
  ASSERT_NE(owner, nullptr);
  owner->setParkedYield([] { return ParkedYieldAnswer{}; });
  auto record = parseCanonicalInstanceRecord(ReadFile(LockPath()));
  ASSERT_TRUE(record);
  int want = 0;
  for (std::size_t silent : {std::size_t(1), std::size_t(10), kLeaseConnections,
                             kLeaseConnections + 1, 4 * kLeaseConnections}) {
    SCOPED_TRACE(silent);
    testkit::SilentClients crowd(owner->endpoint(), silent);
    ASSERT_TRUE(crowd.Connected());
    // One more than the places rotates them fastest; a larger crowd makes
    // each request wait for its turn at the listener.
    const int rounds = silent == kLeaseConnections + 1 ? 12 : silent > kLeaseConnections ? 4 : 1;
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(round);
      auto second = acquireCanonicalInstanceAtWithMobileStart(Dir(), kBuildA, {}, false);
      ASSERT_TRUE(second) << second.error();
      EXPECT_TRUE(second->reopened);
      EXPECT_EQ(reopens.load(), ++want);
      // The yield request is answered too ("active": the hook refuses).
      auto [yielded, err] = requestCanonicalParkedYield(*record);
      EXPECT_FALSE(yielded);
      EXPECT_FALSE(err) << err;
    }
  }
}

// A client whose connection the owner closes before any answer (a newcomer
// took its place before its line was read) asks once more within its 2 s; one
// that is never answered fails, after two connections at most.
TEST_F(InstanceLeaseTest, AClientAsksAgainOnceAfterAConnectionClosedUnanswered) {
  auto listener = cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress());
  ASSERT_TRUE(listener);
  const canonicalInstanceRecord record{std::string(kInstanceRecordFormat), kBuildA,
                                       std::string(64, '1'), (*listener)->Addr().ToString(), 7};
  struct Case {
    std::string name;
    int unanswered;  // connections closed before any answer, then one answered
    bool ok;
    int connections;
  };
  const Case cases[] = {
      {"closed once", 1, true, 2},
      {"closed twice", 2, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> connections{0};
    base::Signal stop;
    std::thread owner([&] {
      for (int i = 0;; ++i) {
        auto conn = (*listener)->Accept(base::Context::Background());
        if (!conn || stop.Notified()) return;
        ++connections;
        if (i >= c.unanswered) {
          char buf[128];
          (void)(*conn)->Read(
              base::MutableByteView(reinterpret_cast<std::uint8_t*>(buf), sizeof buf));
          (void)base::WriteAll(**conn, base::AsBytes(std::string_view("reopened\n")));
        }
        (void)(*conn)->Close();
      }
    });
    base::Error err = signalCanonicalInstance(record);
    EXPECT_EQ(!err, c.ok) << err;
    stop.Notify();
    // Wakes the owner's accept.
    (void)cspcarrier::DialTCP(base::Context::Background(), *loopbackEndpoint(record.endpoint));
    owner.join();
    EXPECT_EQ(connections.load(), c.connections);
  }
}

TEST_F(InstanceLeaseTest, AParkedYieldHookDecidesTheYieldAnswer) {
  auto owner = Own(kBuildA);
  ASSERT_NE(owner, nullptr);
  const std::string request = owner->token() + " yield\n";

  owner->setParkedYield([] { return ParkedYieldAnswer{nullptr, false}; });
  EXPECT_EQ(RawRequest(owner->endpoint(), request), "active\n");

  // The follow-up runs once the answer is out: it waits for the client to
  // have read it, which could never happen were the order the other way.
  base::Signal answered;
  base::Signal followedUp;
  std::atomic<bool> afterAnswer{false};
  owner->setParkedYield([&] {
    return ParkedYieldAnswer{[&] {
                               auto [ctx, cancel] = base::WithTimeout(
                                   base::Context::Background(), std::chrono::seconds(30),
                                   base::SystemContinuousClock());
                               afterAnswer = !answered.Wait(ctx);
                               followedUp.Notify();
                             },
                             true};
  });
  EXPECT_EQ(RawRequest(owner->endpoint(), request), "yielding\n");
  answered.Notify();
  ASSERT_FALSE(followedUp.Wait(base::Context::Background()));
  EXPECT_TRUE(afterAnswer.load());

  owner->setParkedYield(nullptr);
  EXPECT_EQ(RawRequest(owner->endpoint(), request), "active\n");
}

// A yield's follow-up (the owner shutting down) runs before any later request
// is answered: a reopen request sent meanwhile is not answered while it runs.
TEST_F(InstanceLeaseTest, AYieldsFollowUpRunsBeforeTheNextRequest) {
  std::atomic<bool> followingUp{false};
  std::atomic<bool> reopenedMeanwhile{false};
  auto owner = Own(kBuildA, [&]() -> base::Error {
    if (followingUp) reopenedMeanwhile = true;
    return {};
  });
  ASSERT_NE(owner, nullptr);
  auto record = parseCanonicalInstanceRecord(ReadFile(LockPath()));
  ASSERT_TRUE(record);
  base::Error meanwhile;
  base::Signal followedUp;
  owner->setParkedYield([&] {
    return ParkedYieldAnswer{[&] {
                               followingUp = true;
                               // Its 2 s pass unanswered while the follow-up runs.
                               meanwhile = signalCanonicalInstance(*record);
                               followingUp = false;
                               followedUp.Notify();
                             },
                             true};
  });
  EXPECT_EQ(RawRequest(owner->endpoint(), owner->token() + " yield\n"), "yielding\n");
  ASSERT_FALSE(followedUp.Wait(base::Context::Background()));
  EXPECT_FALSE(reopenedMeanwhile.load());
  EXPECT_TRUE(testkit::IsError(meanwhile, ErrReopenNotAuthenticated));
  owner->setParkedYield(nullptr);
  EXPECT_FALSE(signalCanonicalInstance(*record));
}

TEST_F(InstanceLeaseTest, MobileStarts) {
  // Unparked: the owner refuses to yield.
  {
    auto owner = Own(kBuildA);
    ASSERT_NE(owner, nullptr);
    auto mobile = acquireCanonicalInstanceAtWithMobileStart(Dir(), kBuildA, {}, true);
    ASSERT_FALSE(mobile);
    EXPECT_TRUE(testkit::IsError(mobile.error(), ErrMobileStartNeedsParked));
  }
  // Parked, of another build too: the owner yields and ends itself from its
  // own server task; the Mobile start becomes the owner.
  for (const std::string& build : {kBuildA, kBuildB}) {
    auto owner = Own(kBuildA);
    ASSERT_NE(owner, nullptr);
    canonicalInstanceLease* raw = owner.get();
    owner->setParkedYield([raw] { return ParkedYieldAnswer{[raw] { raw->Close(); }, true}; });
    auto mobile = acquireCanonicalInstanceAtWithMobileStart(Dir(), build, {}, true);
    ASSERT_TRUE(mobile) << mobile.error();
    ASSERT_NE(mobile->lease, nullptr);
    auto record = parseCanonicalInstanceRecord(ReadFile(LockPath()));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->token, mobile->lease->token());
  }
}

TEST_F(InstanceLeaseTest, AMobileStartRefusesAnOwnerThatChangedDuringTheHandoff) {
  auto made = Own(kBuildA);  // the directory and the file
  ASSERT_NE(made, nullptr);
  made->Close();
  // A hand-made owner: it holds the lock, answers the yield request, and
  // leaves another owner's record behind as it releases the lock.
  auto listener = cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress());
  ASSERT_TRUE(listener);
  canonicalInstanceRecord first{std::string(kInstanceRecordFormat), kBuildA, std::string(64, '1'),
                                (*listener)->Addr().ToString(), 7};
  canonicalInstanceRecord next = first;
  next.token = std::string(64, '2');
  int fd = ::open(LockPath().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(*platform::TryLockByte(fd, kInstanceLockOffset, platform::LockMode::kExclusive));
  const std::string firstBytes = *encodeCanonicalInstanceRecord(first);
  ASSERT_EQ(::pwrite(fd, firstBytes.data(), firstBytes.size(), 0),
            static_cast<ssize_t>(firstBytes.size()));
  std::thread owner([&] {
    auto conn = (*listener)->Accept(base::Context::Background());
    if (!conn) return;
    char buf[128];
    std::string got;
    while (!got.ends_with('\n')) {
      base::IOResult r =
          (*conn)->Read(base::MutableByteView(reinterpret_cast<std::uint8_t*>(buf), sizeof buf));
      got.append(buf, r.n);
      if (r.err) break;
    }
    if (got == first.token + " yield\n") {
      const std::string nextBytes = *encodeCanonicalInstanceRecord(next);
      (void)::ftruncate(fd, 0);
      (void)!::pwrite(fd, nextBytes.data(), nextBytes.size(), 0);
      (void)base::WriteAll(**conn, base::AsBytes(std::string_view("yielding\n")));
    }
    (void)(*conn)->Close();
    ::close(fd);  // releases the lock
  });
  auto mobile = acquireCanonicalInstanceAtWithMobileStart(Dir(), kBuildA, {}, true);
  owner.join();
  ASSERT_FALSE(mobile);
  EXPECT_TRUE(testkit::IsError(mobile.error(), ErrOwnershipChanged));
  // The refused start released the lock again.
  EXPECT_NE(Own(kBuildA), nullptr);
}

TEST_F(InstanceLeaseTest, AnInvalidArtifactSetTakesNoLease) {
  for (const std::string& build :
       {std::string(), std::string(64, '0'), std::string(64, 'A'), std::string(63, 'a')}) {
    auto got = acquireCanonicalInstanceAtWithMobileStart(Dir(), build, {}, false);
    ASSERT_FALSE(got);
    EXPECT_TRUE(testkit::IsError(got.error(), ErrArtifactIdentityUnavailable));
  }
}

TEST_F(InstanceLeaseTest, AnUnsafeDirectoryOrLockIsRefused) {
  ASSERT_EQ(::mkdir((scratch_ / "target").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((scratch_ / "target").c_str(), (scratch_ / "link").c_str()), 0);
  auto linked = acquireCanonicalInstanceAtWithMobileStart(scratch_ / "link", kBuildA, {}, false);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(testkit::IsError(linked.error(), ErrInstanceDirectoryUnsafe));

  ASSERT_EQ(::mkdir((scratch_ / "d").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((scratch_ / "d/instance.lock").c_str(), 0700), 0);
  auto directoryLock =
      acquireCanonicalInstanceAtWithMobileStart(scratch_ / "d", kBuildA, {}, false);
  ASSERT_FALSE(directoryLock);
  EXPECT_TRUE(testkit::IsError(directoryLock.error(), ErrInstanceLockUnsafe));
}

}  // namespace
}  // namespace instancelease
