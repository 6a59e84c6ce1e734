#include "companion/cmd/qs-companion/mobilehost/mobile_product_host_command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_product_testing.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_serve_loop.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/fake_mobile_product_lane.h"
#include "testkit/mobile_lane_parent.h"

namespace mobilehost {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSession = "mobile-session-1";

// A private session root with an epoch file, and the command run against a
// recording run function.
class MobileCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qs-mobile-command-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    root_ = dir_ + "/session";
    ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
    epoch_ = dir_ + "/epoch";
    writeFile(epoch_, base::EncodeBase64url(base::Bytes(32, 0x5a)), 0600);
    saved_ = mobileProductHostRun();
    mobileProductHostRun() = [this](const base::Context&, const mobileProductHostConfig& config) {
      ++runs_;
      seen_ = config;
      rootDuringRun_ = fs::is_directory(config.root);
      if (parent_) parent_->CloseInput();  // lets the lane's read end
      return base::Error();
    };
  }
  void TearDown() override {
    mobileProductHostRun() = saved_;
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }

  static void writeFile(const std::string& path, std::string_view text, mode_t mode) {
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << text;
    }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  std::vector<std::string> args(std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"--native-manifest",
                                  dir_ + "/manifest.json",
                                  "--session-root",
                                  root_,
                                  "--session-id",
                                  std::string(kSession),
                                  "--control-epoch-file",
                                  epoch_,
                                  "--realm",
                                  " realm.example ",
                                  "--display-name",
                                  "Front desk",
                                  "--mobile-product-release",
                                  "AbC-_09"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  base::Error run(const std::vector<std::string>& a) {
    testkit::MobileLaneParent parent(std::string(kSession), "");
    parent_ = &parent;
    base::Error err = runMobileProductCommandWithAcquirer(a, parent.CompanionReader(),
                                                          parent.CompanionWriter(), nullptr);
    parent_ = nullptr;
    return err;
  }

  std::string dir_, root_, epoch_;
  mobileProductHostRunFunc saved_;
  int runs_ = 0;
  mobileProductHostConfig seen_;
  bool rootDuringRun_ = false;
  testkit::MobileLaneParent* parent_ = nullptr;
};

TEST_F(MobileCommandTest, RunsWithTheCheckedConfigurationAndRemovesTheProductRoot) {
  ASSERT_FALSE(run(args({"--security-relay", " auto ", "--lan", "--exit-policy", "park"})));
  ASSERT_EQ(runs_, 1);
  EXPECT_TRUE(rootDuringRun_);
  EXPECT_FALSE(fs::exists(root_ + "/mobile-product"));
  EXPECT_EQ(seen_.root, fs::canonical(root_).string() + "/mobile-product");
  EXPECT_EQ(seen_.realm, "realm.example");
  EXPECT_EQ(seen_.securityRelay, "auto");
  EXPECT_EQ(seen_.vaultPassphrase.size(), 43u);
  EXPECT_TRUE(seen_.lan);
  EXPECT_EQ(seen_.exitPolicy, "park");
  std::array<std::uint8_t, 32> epoch;
  epoch.fill(0x5a);
  EXPECT_EQ(seen_.controlEpoch, epoch);
  EXPECT_FALSE(seen_.platformHost);
}

TEST_F(MobileCommandTest, ArgumentRows) {
  struct Row {
    const char* name;
    std::vector<std::string> extra;
    base::Error want;
  };
  const std::string release10923(10923, 'a');
  const std::string release10924(10924, 'a');
  for (const Row& row : std::initializer_list<Row>{
           {"release of 10923", {"--mobile-product-release", release10923}, base::Error()},
           {"release of 10924", {"--mobile-product-release", release10924}, ErrMobileArguments},
           {"release with =", {"--mobile-product-release", "abc="}, ErrMobileArguments},
           {"release with +", {"--mobile-product-release", "ab+c"}, ErrMobileArguments},
           {"session id of 129", {"--session-id", "s" + std::string(128, 'x')}, ErrMobileArguments},
           {"blank realm", {"--realm", "  "}, ErrMobileArguments},
           {"empty exit policy", {"--exit-policy", ""}, ErrMobileArguments},
           {"positional argument", {"extra"}, ErrMobileArguments},
           {"help", {"--help"}, ErrMobileArguments},
           {"relay host:port", {"--security-relay", " relay.example:443 "}, base::Error()},
           {"relay with scheme", {"--security-relay", "https://x:1"}, ErrMobileSecurityRelay},
           {"relay without port", {"--security-relay", "relay.example: "}, ErrMobileSecurityRelay},
       }) {
    runs_ = 0;
    base::Error err = run(args(row.extra));
    EXPECT_TRUE(testkit::IsError(err, row.want)) << row.name << ": " << err;
    EXPECT_EQ(runs_, row.want ? 0 : 1) << row.name;
    EXPECT_FALSE(fs::exists(root_ + "/mobile-product")) << row.name;
  }
}

TEST_F(MobileCommandTest, PrivateFileRows) {
  struct Row {
    const char* name;
    std::string content;
    mode_t mode;
    base::Error want;
  };
  const std::string epoch = base::EncodeBase64url(base::Bytes(32, 0x5a));
  for (const Row& row : std::initializer_list<Row>{
           {"43 characters", epoch, 0600, base::Error()},
           {"final line feed", epoch + "\n", 0600, ErrMobilePrivateFile},
           {"carriage return", epoch + "\r", 0600, ErrMobilePrivateFile},
           {"31 bytes", base::EncodeBase64url(base::Bytes(31, 1)), 0600, ErrMobileControlEpoch},
           {"33 bytes", base::EncodeBase64url(base::Bytes(33, 1)), 0600, ErrMobileControlEpoch},
           {"padding", epoch + "=", 0600, ErrMobileControlEpoch},
           {"empty file", "", 0600, ErrMobilePrivateFile},
           {"over 256 bytes", std::string(257, 'A'), 0600, ErrMobilePrivateFile},
           {"group writable", epoch, 0620, ErrMobilePrivateFile},
           {"others writable", epoch, 0602, ErrMobilePrivateFile},
       }) {
    writeFile(epoch_, row.content, row.mode);
    EXPECT_TRUE(testkit::IsError(run(args()), row.want)) << row.name;
    EXPECT_FALSE(fs::exists(root_ + "/mobile-product")) << row.name;
  }
  // A link is no private file.
  writeFile(epoch_, epoch, 0600);
  const std::string link = dir_ + "/epoch-link";
  ASSERT_EQ(::symlink(epoch_.c_str(), link.c_str()), 0);
  EXPECT_TRUE(testkit::IsError(run(args({"--control-epoch-file", link})), ErrMobilePrivateFile));
}

TEST_F(MobileCommandTest, PlatformHostFileRows) {
  const std::string token(40, 't');
  const std::string good =
      R"({"endpoint":"tcp://127.0.0.1:4100","token":")" + token + R"(","session_id":"host-1"})";
  struct Row {
    const char* name;
    std::string content;
    base::Error want;
  };
  for (const Row& row : std::initializer_list<Row>{
           {"exact", good, base::Error()},
           {"names in upper case, the last repeat wins",
            R"({"ENDPOINT":"tcp://127.0.0.1:1","Endpoint":"tcp://127.0.0.1:4100","TOKEN":")" +
                token + R"(","Session_ID":"host-1"})",
            base::Error()},
           {"extra member", good.substr(0, good.size() - 1) + R"(,"extra":1})",
            ErrMobilePlatformHost},
           {"second value", good + " {}", ErrMobilePlatformHost},
           {"short token", R"({"endpoint":"tcp://127.0.0.1:4100","token":"x","session_id":"h"})",
            ErrMobilePlatformHost},
       }) {
    const std::string file = dir_ + "/host.json";
    writeFile(file, row.content, 0600);
    runs_ = 0;
    base::Error err = run(args({"--platform-host-file", file}));
    EXPECT_TRUE(testkit::IsError(err, row.want)) << row.name << ": " << err;
    if (!row.want) {
      ASSERT_TRUE(seen_.platformHost) << row.name;
      EXPECT_EQ(seen_.platformHost->Endpoint, "tcp://127.0.0.1:4100") << row.name;
      EXPECT_EQ(seen_.platformHost->SessionID, "host-1") << row.name;
    }
  }
  const std::string missing = dir_ + "/none.json";
  EXPECT_TRUE(testkit::IsError(run(args({"--platform-host-file", missing})),
                               ErrMobilePlatformHostUnavailable));
}

TEST_F(MobileCommandTest, SessionRootRows) {
  // An existing product root is left in place.
  ASSERT_EQ(::mkdir((root_ + "/mobile-product").c_str(), 0700), 0);
  EXPECT_TRUE(testkit::IsError(run(args()), ErrMobileProductRoot));
  EXPECT_TRUE(fs::is_directory(root_ + "/mobile-product"));
  ASSERT_EQ(::rmdir((root_ + "/mobile-product").c_str()), 0);

  // A link as root, a missing root and a group-writable root are refused.
  const std::string link = dir_ + "/root-link";
  ASSERT_EQ(::symlink(root_.c_str(), link.c_str()), 0);
  EXPECT_TRUE(testkit::IsError(run(args({"--session-root", link})), ErrMobileSessionRoot));
  EXPECT_TRUE(
      testkit::IsError(run(args({"--session-root", dir_ + "/absent"})), ErrMobileSessionRoot));
  ASSERT_EQ(::chmod(root_.c_str(), 0770), 0);
  EXPECT_TRUE(testkit::IsError(run(args()), ErrMobileSessionRoot));
  ASSERT_EQ(::chmod(root_.c_str(), 0700), 0);
  // A root written with dots and a trailing separator resolves.
  EXPECT_FALSE(run(args({"--session-root", dir_ + "/./session/"})));
}

// A signal ends the run's context. What the run returns then decides the
// command's result: the real run, which refuses the ended context before it
// opens anything, carries the cancellation, so the command ends without an
// error, as it does when a run returns the cancellation itself; a failure of
// the run's own that does not carry it fails the command, with a signal or
// without one.
TEST_F(MobileCommandTest, ASignalDuringTheRunEndsTheCommandWithoutAnError) {
  const base::Error own = base::Error::Fixed("the run's own failure");
  struct row {
    const char* name;
    int signal;  // 0: none
    std::function<base::Error(const base::Context&, const mobileProductHostConfig&)> then;
    base::Error want;  // no error: the command succeeds
  };
  const std::vector<row> rows = {
      {"SIGTERM, the real run", SIGTERM, runMobileProductHost, base::Error()},
      {"SIGINT, the real run", SIGINT, runMobileProductHost, base::Error()},
      {"SIGTERM, the cancellation", SIGTERM,
       [](const base::Context& ctx, const mobileProductHostConfig&) { return ctx.Err(); },
       base::Error()},
      {"SIGTERM, a failure of its own", SIGTERM,
       [own](const base::Context&, const mobileProductHostConfig&) { return own; }, own},
      {"no signal, a failure of its own", 0,
       [own](const base::Context&, const mobileProductHostConfig&) { return own; }, own},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    bool ended = false;
    mobileProductHostRun() = [&](const base::Context& ctx, const mobileProductHostConfig& config) {
      if (r.signal != 0) {
        EXPECT_EQ(::raise(r.signal), 0);
        ended = ctx.WaitFor(std::chrono::seconds(20));
      }
      base::Error err = r.then(ctx, config);
      if (parent_) parent_->CloseInput();
      return err;
    };
    const base::Error err = run(args());
    if (r.signal != 0) {
      EXPECT_TRUE(ended);
    }
    if (r.want) {
      EXPECT_TRUE(testkit::IsError(err, r.want));
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    EXPECT_FALSE(fs::exists(root_ + "/mobile-product"));
  }
}

}  // namespace
}  // namespace mobilehost

namespace mobilehost {
namespace {

TEST(MobileProductHostRunTest, RefusesWhatItCannotRunBeforeOpeningAnything) {
  auto lane = std::make_shared<testkit::FakeMobileProductLane>();
  mobileProductHostConfig config;
  config.lane = lane;
  config.release = "AbC";
  config.clock = [] { return base::WallTime::FromUnixMillis(1'800'000'000'000); };

  // An ended context is refused with the same text, which also carries the
  // cancellation (the command's sign of a stop); the other refusals do not.
  base::CancelableContext ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  const base::Error stopped = runMobileProductHost(ended.ctx, config);
  EXPECT_TRUE(testkit::IsError(stopped, ErrMobileProductUnavailable));
  EXPECT_TRUE(base::Is(stopped, base::ErrCanceled));
  EXPECT_EQ(stopped.Message(), ErrMobileProductUnavailable.Message());
  auto noLane = config;
  noLane.lane = nullptr;
  const base::Error refused = runMobileProductHost(base::Context::Background(), noLane);
  EXPECT_TRUE(testkit::IsError(refused, ErrMobileProductUnavailable));
  EXPECT_FALSE(base::Is(refused, base::ErrCanceled));
  auto noRelease = config;
  noRelease.release.clear();
  EXPECT_TRUE(testkit::IsError(runMobileProductHost(base::Context::Background(), noRelease),
                               ErrMobileProductUnavailable));
  for (base::WallTime start : {base::WallTime(), base::WallTime::FromUnixMillis(0)}) {
    auto stopped = config;
    stopped.clock = [start] { return start; };
    EXPECT_TRUE(testkit::IsError(runMobileProductHost(base::Context::Background(), stopped),
                                 ErrMobileStartupTime));
  }
  auto badPolicy = config;
  badPolicy.exitPolicy = "stop";
  EXPECT_TRUE(testkit::IsError(runMobileProductHost(base::Context::Background(), badPolicy),
                               commandbase::ErrExitPolicyRejected));
  EXPECT_TRUE(lane->Sent().empty());
}

TEST(MobileProductHostRunTest, TheReleaseCheckNeedsAReleaseAndThirtyTwoByteRoots) {
  cspproductrelease::Verified none;
  const base::Bytes key(32, 7);
  EXPECT_TRUE(
      testkit::IsError(verifyMobilePartnerRelease("AbC", std::vector<base::Bytes>{key}, none),
                       ErrMobileAdmissionUnavailable));
  std::vector<base::Bytes> keys{base::Bytes(32, 1), base::Bytes(32, 2)};
  clearMobileProductKeys(keys);
  EXPECT_EQ(keys[0], base::Bytes(32, 0));
  EXPECT_EQ(keys[1], base::Bytes(32, 0));
}

}  // namespace
}  // namespace mobilehost

namespace mobilehost {
namespace {

TEST(MobileParkedYieldTest, AgreesOnlyOnceTheOwnerEndedAndTheLifecycleYields) {
  const std::string build(64, 'a');
  struct Row {
    const char* name;
    std::string_view policy;
    bool ownerEnded;
    bool parked;
    bool yields;
  };
  for (const Row& row : std::initializer_list<Row>{
           {"owner still connected", "park", false, true, false},
           {"not parked", "park", true, false, false},
           {"parked after the owner ended", "park", true, true, true},
           {"policy end: no hook", "end", true, true, false},
       }) {
    platform::ScratchDir scratch;
    auto acquired = instancelease::acquireCanonicalInstanceAtWithMobileStart(
        scratch.path() + "/instance", build, {}, false);
    ASSERT_TRUE(acquired) << acquired.error();
    std::unique_ptr<instancelease::canonicalInstanceLease> lease = std::move(acquired->lease);
    auto lifecycle =
        commandbase::newMobileConnectionLifecycle(row.policy, std::chrono::seconds(180)).value();
    if (row.parked) {
      ASSERT_TRUE(lifecycle->park()) << row.name;
    }
    auto lane = std::make_shared<testkit::FakeMobileProductLane>();
    if (row.ownerEnded) lane->EndOwner();
    base::CancelableContext run = base::WithCancel(base::Context::Background());
    auto replaced = std::make_shared<std::atomic<bool>>(false);
    bindMobileParkedInstanceYield(lease.get(), lifecycle, lane, run.cancel, replaced);

    instancelease::canonicalInstanceRecord record;
    record.endpoint = lease->endpoint();
    record.token = lease->token();
    auto [yielded, err] = instancelease::requestCanonicalParkedYield(record);
    EXPECT_EQ(yielded, row.yields) << row.name << ": " << err;
    if (row.yields) {
      // The follow-up ends the run after the answer.
      EXPECT_TRUE(run.ctx.WaitFor(std::chrono::seconds(20))) << row.name;
      EXPECT_TRUE(replaced->load()) << row.name;
      EXPECT_TRUE(lifecycle->localView().ended) << row.name;
    } else {
      EXPECT_FALSE(run.ctx.Done()) << row.name;
      EXPECT_FALSE(replaced->load()) << row.name;
    }
    lease->Close();
  }
}

}  // namespace
}  // namespace mobilehost
