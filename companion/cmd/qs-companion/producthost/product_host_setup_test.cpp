// The product host's set-up failing at each step in turn, over recording
// fakes of its set-up ports: the shutdown takes down exactly what existed, in
// the reverse order, and no heap block that held the passphrase is freed
// unwiped.
#include "companion/cmd/qs-companion/producthost/product_host_setup.h"

#include <pty.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/sync.h"
#include "companion/cmd/qs-companion/commandbase/console_io.h"
#include "companion/cmd/qs-companion/commandbase/local_companion.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cmd/qs-companion/productconsole/product_console.h"
#include "companion/cmd/qs-companion/producthost/product_host_command.h"
#include "companion/cmd/qs-companion/producthost/product_host_loop.h"
#include "companion/cmd/qs-companion/producthost/product_host_run.h"
#include "companion/cmd/qs-companion/productlan/product_lan_control.h"
#include "companion/cspwormhole/time.h"
#include "companion/internal/platform/scratch_dir.h"
#include "mediaworker/continuous/clock.h"
#include "testkit/error_assert.h"
#include "testkit/freedmemory/freed_memory.h"

namespace producthost {
namespace {

constexpr std::string_view kPassphrase = "marked host passphrase 3f9a0c61e2";
constexpr std::string_view kRealm = "example.org";

const base::Error ErrFakeVerify = base::Error::Fixed("fake runtime verification refused");
const base::Error ErrFakeOpen = base::Error::Fixed("fake package refused");
const base::Error ErrFakeClock = base::Error::Fixed("fake clock unavailable");
const base::Error ErrFakeConsole = base::Error::Fixed("fake console reader unavailable");
const base::Error ErrFakeLAN = base::Error::Fixed("fake direct LAN start refused");
const base::Error ErrFakeLoop = base::Error::Fixed("fake loop failed");

// Where a run is made to fail.
enum class failAt {
  kNothing,  // the loop ends with the host context
  kVerify,
  kPrompt,  // the prompt numbered `prompt` is interrupted
  kOpen,
  kClock,
  kConsole,
  kLAN,
  kLoop,
};

class recorder {
 public:
  void add(std::string step) {
    std::lock_guard g(mu_);
    steps_.push_back(std::move(step));
  }
  std::vector<std::string> steps() const {
    std::lock_guard g(mu_);
    return steps_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> steps_;
};

// Signals that never come, except as an interrupt while the prompt numbered
// `interruptAt` waits (1 the passphrase, then the display name on a first
// start, the relay choice and the exit policy).
class fakeSignals final : public productHostSignals {
 public:
  fakeSignals(recorder& rec, int interruptAt)
      : rec_(rec), interruptAt_(interruptAt), ctx_(base::WithCancel(base::Context::Background())) {}
  const base::Context& ctx() const override { return ctx_.ctx; }
  base::Error WaitInput(const commandbase::LineReader&) const override {
    if (++prompts_ == interruptAt_) ctx_.cancel();
    return ctx_.ctx.Err();
  }
  void Stop() override {
    if (!stopped_) rec_.add("signals");
    stopped_ = true;
  }

 private:
  recorder& rec_;
  const int interruptAt_;
  mutable int prompts_ = 0;
  base::CancelableContext ctx_;
  bool stopped_ = false;
};

class fakeSetup final : public productHostSetup {
 public:
  fakeSetup(recorder& rec, failAt fail, int prompt, std::string root)
      : rec_(rec),
        fail_(fail),
        prompt_(fail == failAt::kPrompt ? prompt : 0),
        root_(std::move(root)) {}
  ~fakeSetup() override {
    if (worker_.joinable()) worker_.join();
  }

  std::unique_ptr<productHostSignals> armSignals() override {
    return std::make_unique<fakeSignals>(rec_, prompt_);
  }
  base::Result<nativepackage::VerifiedProductNativePackage> verifyPackage(
      const std::string&, const std::string&) override {
    if (fail_ == failAt::kVerify) return base::Fail(ErrFakeVerify);
    nativepackage::VerifiedProductNativePackage package;
    package.productRealm = std::string(kRealm);
    return package;
  }
  base::Result<std::string> packageRoot() override { return root_; }
  base::Result<std::unique_ptr<commandbase::runningCompanion>> openCompanion(
      const std::string& root, commandbase::localCompanionOptions options) override {
    if (fail_ == failAt::kOpen) return base::Fail(ErrFakeOpen);
    return commandbase::openLocalCompanion(root, std::move(options));
  }
  base::Error closeCompanion(commandbase::runningCompanion& companion) override {
    rec_.add("package");
    return companion.Close();
  }
  bool setParkedYield(instancelease::ParkedYieldHook hook) override {
    if (!hook) rec_.add("yield hook");
    return true;
  }
  std::function<void()> startDisplay(const base::Context&, std::shared_ptr<commandbase::Tracker>,
                                     const nativepackage::VerifiedProductNativePackage&) override {
    return [&rec = rec_] { rec.add("display"); };
  }
  base::Result<std::shared_ptr<continuous::Clock>> offerClock() override {
    if (fail_ == failAt::kClock) return base::Fail(ErrFakeClock);
    return continuous::NewSystemClock();
  }
  std::shared_ptr<productlan::productLANControl> newLANControl(
      productlan::productLANControlConfig config) override {
    config.start = [](base::ByteView, cspwormhole::Time&) {
      return productlan::productLANOpened{nullptr, {}, ErrFakeLAN};
    };
    return productlan::newProductLANControl(std::move(config));
  }
  void closeLAN(productlan::productLANControl& lan) override {
    rec_.add("LAN");
    lan.close();
  }
  base::Error startConsole(productconsole::productConsole& console, int input) override {
    if (fail_ == failAt::kConsole) return ErrFakeConsole;
    return console.start(input);
  }
  productHostLoopResult runLoop(const productHostLoopConfig& config, productOffer&) override {
    // One attempt worker that runs until the host context ends.
    EXPECT_FALSE(config.workers->Add(1));
    worker_ = std::thread([&rec = rec_, host = config.host, workers = config.workers] {
      const base::Signal never;
      (void)never.Wait(host);
      rec.add("workers");
      (void)workers->Done();
    });
    if (fail_ == failAt::kLoop) return {ErrFakeLoop, false};
    config.stop();
    return {};
  }

 private:
  recorder& rec_;
  const failAt fail_;
  const int prompt_;
  const std::string root_;
  std::thread worker_;
};

struct setupCase {
  std::string name;
  std::vector<std::string> args;
  failAt fail = failAt::kNothing;
  int prompt = 0;
  std::string policy = "C";
  bool otherRealmVault = false;
  bool pipeInput = false;
  base::Error want;
  std::vector<std::string> shutdown;
};

std::vector<std::string> Manifest(std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--native-manifest", "/nonexistent/QS_NATIVE_RUNTIME.json"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Everything that exists once the offer's first hour has a clock.
const std::vector<std::string> kRunning = {"LAN", "display", "yield hook", "signals", "package"};

std::vector<setupCase> Cases() {
  std::vector<std::string> loop = kRunning;
  loop.insert(loop.begin(), "workers");
  return {
      {"flags", {"--no-such-flag"}, failAt::kNothing, 0, "C", false, false, {}, {}},
      {"manifest",
       {"--lan-port", "0"},
       failAt::kNothing,
       0,
       "C",
       false,
       false,
       ErrProductHostManifest,
       {}},
      {"terminal", Manifest(), failAt::kNothing, 0, "C", false, true, ErrProductHostTerminal, {}},
      {"verify", Manifest(), failAt::kVerify, 0, "C", false, false, ErrFakeVerify, {"signals"}},
      {"passphrase",
       Manifest(),
       failAt::kPrompt,
       1,
       "C",
       false,
       false,
       base::ErrCanceled,
       {"signals"}},
      {"display name",
       Manifest(),
       failAt::kPrompt,
       2,
       "C",
       false,
       false,
       base::ErrCanceled,
       {"signals"}},
      {"relay", Manifest(), failAt::kPrompt, 3, "C", false, false, base::ErrCanceled, {"signals"}},
      {"open", Manifest(), failAt::kOpen, 0, "C", false, false, ErrFakeOpen, {"signals"}},
      {"realm",
       Manifest(),
       failAt::kNothing,
       0,
       "C",
       true,
       false,
       ErrProductHostRealm,
       {"signals", "package"}},
      {"exit policy prompt",
       Manifest(),
       failAt::kPrompt,
       4,
       "C",
       false,
       false,
       base::ErrCanceled,
       {"signals", "package"}},
      {"exit policy",
       Manifest(),
       failAt::kNothing,
       0,
       "AB",
       false,
       false,
       ErrExitPolicyNotConfirmed,
       {"signals", "package"}},
      {"clock", Manifest(), failAt::kClock, 0, "C", false, false, ErrFakeClock, kRunning},
      {"console", Manifest(), failAt::kConsole, 0, "C", false, false, ErrFakeConsole, kRunning},
      {"lan", Manifest({"--lan"}), failAt::kLAN, 0, "C", false, false, {}, kRunning},
      {"loop", Manifest(), failAt::kLoop, 0, "C", false, false, ErrFakeLoop, loop},
      {"host ended", Manifest(), failAt::kNothing, 0, "C", false, false, base::ErrCanceled, loop},
  };
}

base::SecretBytes Secret(std::string_view text) {
  return base::SecretBytes(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(ProductHostSetupTest, EachFailedStepTakesDownWhatExistedInReverse) {
  for (const setupCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    platform::ScratchDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    const bool firstStart = !c.otherRealmVault;
    if (c.otherRealmVault) {
      commandbase::localCompanionOptions o;
      o.passphrase = Secret(kPassphrase);
      o.realm = "other.example";
      o.displayName = "Desk";
      o.keepWaiting = true;
      o.cooperativePilot = true;
      auto made = ASSERT_VALUE(commandbase::openLocalCompanion(scratch.path(), std::move(o)));
      ASSERT_FALSE(made->Close());
    }
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int pipeFds[2] = {-1, -1};
    ASSERT_EQ(::pipe(pipeFds), 0);
    // The person's answers, typed ahead: the passphrase, the display name on
    // a first start, the saved relay choice, the exit policy.
    std::string typed = std::string(kPassphrase) + "\n";
    if (firstStart) typed += "Desk\n";
    typed += "\n" + c.policy + "\n";
    ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    const std::string output = scratch.path() + "/output.txt";
    FILE* outFile = std::fopen(output.c_str(), "w");
    ASSERT_NE(outFile, nullptr);

    recorder rec;
    base::Error err;
    {
      testkit::FreedMemoryWatch watch(base::AsBytes(kPassphrase));
      {
        commandbase::FdOutput out(::fileno(outFile));
        fakeSetup setup(rec, c.fail, c.prompt, scratch.path());
        err = runProductHostWith(setup, c.args, c.pipeInput ? pipeFds[0] : slave, out);
      }
      watch.Stop();
      EXPECT_EQ(watch.Unwiped(), 0u);
    }
    if (c.want) {
      EXPECT_ERROR(err, c.want) << err;
    } else {
      EXPECT_TRUE(err) << "the run did not fail";
    }
    EXPECT_EQ(rec.steps(), c.shutdown);
    // Nothing of the package stays open: no run directory is left.
    std::error_code ec;
    EXPECT_TRUE(!std::filesystem::exists(scratch.path() + "/run", ec) ||
                std::filesystem::is_empty(scratch.path() + "/run", ec));
    std::fclose(outFile);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::close(master);
    ::close(slave);
  }
}

}  // namespace
}  // namespace producthost
