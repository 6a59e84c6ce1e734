// The Mobile-started product host's start as its parent sees it: a stop by
// signal while the host sets up, a local guide that is ready only on its
// third attempt, a start whose registry never tells the time, and a parked
// host that yields to the next Mobile start.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "companion/cmd/qs-companion/e2e/mobile_product_scene.h"

namespace qscompanion::e2e::mobile_product {
namespace {

using namespace std::chrono_literals;

// It is read again after each change inotify reports in its directory (a
// file renamed in, written or created there): a file rewritten through a
// rename shows one whole text at each read.
std::string AwaitFileContaining(const fs::path& file, std::string_view needle,
                                std::chrono::steady_clock::time_point deadline) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  EXPECT_GE(fd, 0);
  if (fd < 0) return ReadAll(file);
  EXPECT_GE(
      ::inotify_add_watch(fd, file.parent_path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE),
      0);
  std::string text = ReadAll(file);
  while (text.find(needle) == std::string::npos) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) < 0 && errno != EINTR) break;
    char events[4096];
    while (::read(fd, events, sizeof events) > 0) {
    }
    text = ReadAll(file);
  }
  ::close(fd);
  return text;
}

// A stop by signal while the host still sets up ends it as one while it
// serves does: status 0 and no message, the product root removed. Each stop
// comes at a point the host cannot pass on its own: with "--registry-time"
// while the registry holds the start clock's time exchange (let go after the
// signal), otherwise once the sealed product's first file is in the product
// root, that is while the product opens, before the LAN listener starts (its
// start refuses an ended context) and the owner is counted.
TEST_F(MobileProduct, ASignalWhileTheHostSetsUpEndsItCleanly) {
  int held = 0;  // the registry's time exchanges held so far ("await-faults" counts them all)
  for (const bool registryTime : {true, false}) {
    for (const int signal : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(std::string(registryTime ? "registry time, " : "product opening, ") +
                   (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
      if (registryTime) {
        ASSERT_EQ(RegistryChange("fault hold operation time_reference times 1"), "ok");
      }
      parent_.emplace(std::string(kSession), epochText_);
      Parent& parent = *parent_;
      const auto more =
          registryTime ? std::vector<std::string>{"--registry-time"} : std::vector<std::string>{};
      host_ = StartHost(parent, "end", sessionRoot_, more);
      ASSERT_NE(host_->pid(), 0);
      parent.Start({});
      if (registryTime) {
        ASSERT_EQ(RegistryChange("await-faults " + std::to_string(++held)), "ok") << Trace(parent);
      } else {
        ASSERT_TRUE(AwaitProductRootEntry(std::chrono::steady_clock::now() + kBound))
            << Trace(parent);
      }
      ASSERT_EQ(::kill(host_->pid(), signal), 0);
      if (registryTime) {
        ASSERT_EQ(RegistryChange("release"), "ok");
        ASSERT_EQ(RegistryChange("fault none"), "ok");
      }
      EXPECT_EQ(host_->Wait(kBound), 0) << host_->output();
      EXPECT_EQ(host_->output().find("qs-companion: "), std::string::npos) << host_->output();
      EXPECT_TRUE(parent.WaitForEnd());
      parent.Join();
      EXPECT_EQ(parent.Faults(), std::vector<std::string>{});
      ExpectCleanEnd();
      host_.reset();
      parent_.reset();
    }
  }
}

// The local guide fails twice and succeeds on its third attempt. Each
// attempt starts the guide's two bootstraps, which register with the relay
// by relay protocol 1 (the run's own registration is protocol 2): attempt k
// makes registrations 2k-1 and 2k. The relay holds 1, 3 and 5, so the test
// acts at the start of each attempt: an access file someone else wrote is in
// place for the first two (each then fails after its bootstraps were ready
// and leaves the file alone), and is gone for the third. Each next attempt
// comes only after the retry's 1-second wait. The first failure's stage is
// reported; the second failure's report is the same pair, which the status
// file does not rewrite so soon, so only "local_guide" "ready" follows it.
TEST_F(MobileProduct, ALocalGuideThatFailsTwiceIsReadyOnItsThirdAttempt) {
  for (const char* n : {"1", "3", "5"}) ASSERT_EQ(RelayChange(std::string("hold-rp1 ") + n), "ok");
  parent_.emplace(std::string(kSession), epochText_);
  Parent& parent = *parent_;
  host_ = StartHost(parent, "end", sessionRoot_);
  ASSERT_NE(host_->pid(), 0);
  parent.Start({});
  const fs::path access = ProductRoot() / "direct-access.json";
  const fs::path status = ProductRoot() / "direct-status.json";

  // The first attempt's first bootstrap is at the relay.
  ASSERT_EQ(RelayChange("await-rp1 1"), "held 1") << Trace(parent);
  WriteFile(access, "someone else's", fs::perms::owner_read | fs::perms::owner_write);
  // Each gap is timed from before the release, so it holds the retry's whole
  // wait.
  const auto first = std::chrono::steady_clock::now();
  ASSERT_EQ(RelayChange("release-rp1 1"), "ok");

  // The second attempt has begun: the first one's failure was reported.
  ASSERT_EQ(RelayChange("await-rp1 3"), "held 3") << Trace(parent);
  EXPECT_GE(std::chrono::steady_clock::now() - first, 950ms);
  EXPECT_NE(ReadAll(status).find(R"("stage":"local_bootstrap","category":"unavailable")"),
            std::string::npos)
      << ReadAll(status);
  const auto second = std::chrono::steady_clock::now();
  ASSERT_EQ(RelayChange("release-rp1 3"), "ok");

  // The third attempt: the file was left as it was, and goes now.
  ASSERT_EQ(RelayChange("await-rp1 5"), "held 5") << Trace(parent);
  EXPECT_GE(std::chrono::steady_clock::now() - second, 950ms);
  EXPECT_EQ(ReadAll(access), "someone else's");
  fs::remove(access);
  ASSERT_EQ(RelayChange("release-rp1 5"), "ok");

  const std::string last =
      AwaitFileContaining(status, R"("stage":"local_guide","category":"ready")", first + kBound);
  const auto ready = std::chrono::steady_clock::now();
  ASSERT_NE(last.find(R"("stage":"local_guide","category":"ready")"), std::string::npos)
      << last << Trace(parent);
  EXPECT_GE(ready - first, 1900ms);
  EXPECT_LT(ready - first, kBound);
  // The guide's own access file, and its two bootstraps of the three
  // attempts: six registrations in all.
  const std::string guide = ReadAll(access);
  EXPECT_TRUE(guide.starts_with(R"({"computer_id":")")) << guide;
  EXPECT_NE(guide.find(R"(","password_file":")"), std::string::npos) << guide;
  EXPECT_EQ(RelayChange("rp1-count"), "rp1-count 6");

  ASSERT_EQ(::kill(host_->pid(), SIGTERM), 0);
  EXPECT_EQ(host_->Wait(kBound), 0) << host_->output();
  EXPECT_TRUE(parent.WaitForEnd());
  parent.Join();
  EXPECT_EQ(parent.Faults(), std::vector<std::string>{});
  ExpectCleanEnd();
}

// With "--registry-time" the start-up clock is the Registry's time, fetched
// once with a 3-second limit: a registry that reads the request and never
// answers fails the start after that wait (well before the start-up limit),
// before any product is opened, and the product root is removed.
TEST_F(MobileProduct, ARegistryTimeStartFailsWhenTheRegistryNeverAnswers) {
  ASSERT_EQ(RegistryChange("fault stall operation time_reference"), "ok");
  parent_.emplace(std::string(kSession), epochText_);
  Parent& parent = *parent_;
  const auto started = std::chrono::steady_clock::now();
  host_ = StartHost(parent, "end", sessionRoot_, {"--registry-time"});
  ASSERT_NE(host_->pid(), 0);
  parent.Start({});
  EXPECT_EQ(host_->Wait(kBound), 1) << host_->output();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_NE(host_->output().find(
                "Connection preparation cancelled before fresh Registry time was acquired."),
            std::string::npos)
      << host_->output();
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, kBound);
  // The failure came from the stalled time exchange, and no product was
  // opened: the registry served nothing else.
  EXPECT_EQ(RegistryChange("await-faults 1"), "ok");
  EXPECT_EQ(RegistryChange("log"), "log time_reference");
  EXPECT_TRUE(parent.WaitForEnd());
  parent.Join();
  EXPECT_FALSE(fs::exists(sessionRoot_ / "mobile-product"));
  EXPECT_EQ(AgentStates(parent), std::vector<std::string>{});
  ExpectCleanEnd();
}

// Under "park" the host yields only once its owner has ended and it parked
// with no connection: a Mobile start before that is refused and replaces
// nothing; one after it takes the instance over, and the first host asks its
// parent to end with "parked_replaced". A terminate signal ends the second
// host with status 0.
TEST_F(MobileProduct, AParkedHostWithoutItsOwnerYieldsToTheNextMobileStart) {
  parent_.emplace(std::string(kSession), epochText_);
  Parent& first = *parent_;
  host_ = StartHost(first, "park", sessionRoot_);
  ASSERT_NE(host_->pid(), 0);
  first.Start({});
  ASSERT_TRUE(first.WaitFor(OwnerCounted)) << Trace(first);

  {
    Parent refused{std::string(kSession), epochText_};
    auto second = StartHost(refused, "park", otherSessionRoot_);
    refused.Start({});
    EXPECT_EQ(second->Wait(kBound), 1) << second->output();
    EXPECT_NE(second->output().find(
                  "Another Companion is still active on this computer. Use that session, or end it "
                  "locally before starting a new one from Mobile. No existing session was "
                  "replaced."),
              std::string::npos)
        << second->output();
    EXPECT_TRUE(refused.WaitForEnd());
    EXPECT_FALSE(fs::exists(otherSessionRoot_ / "mobile-product"));
  }

  // The owner closes: the host parks (the lane sends nothing more after the
  // owner's close, so its standard error tells).
  first.CloseOwner();
  ASSERT_TRUE(host_->WaitFor(
      "Companion parked. New connections are closed; existing sessions continue.", kBound))
      << Trace(first);

  Parent next{std::string(kSession), epochText_};
  auto taker = StartHost(next, "park", otherSessionRoot_);
  next.Start({});
  auto end = first.WaitForOperation("request_local_end");
  ASSERT_TRUE(end) << Trace(first);
  EXPECT_EQ(end->Member("payload"), R"({"reason":"parked_replaced"})");
  EXPECT_EQ(host_->Wait(kBound), 0) << host_->output();
  EXPECT_FALSE(fs::exists(sessionRoot_ / "mobile-product"));
  EXPECT_EQ(first.Faults(), std::vector<std::string>{});

  // The second host serves its own owner, and ends on a terminate signal.
  ASSERT_TRUE(next.WaitFor(OwnerCounted)) << taker->output();
  ASSERT_EQ(::kill(taker->pid(), SIGTERM), 0);
  EXPECT_EQ(taker->Wait(kBound), 0) << taker->output();
  EXPECT_TRUE(next.WaitForEnd());
  EXPECT_EQ(next.Faults(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(otherSessionRoot_ / "mobile-product"));
}

}  // namespace
}  // namespace qscompanion::e2e::mobile_product
