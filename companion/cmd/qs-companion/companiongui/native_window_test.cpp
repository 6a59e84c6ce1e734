// The product window against the fake renderer (a real process speaking the
// window protocol) and a fake product session with a real console and
// connection lifecycle: states at once and on the writer's ticks, the stop
// and the renderer's end, misbehaving renderers, the busy queue, park and
// resume, the LAN and local-core replies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <thread>

#include "companion/cmd/qs-companion/commandbase/connection_lifecycle.h"
#include "companion/cmd/qs-companion/companiongui/companion_gui.h"
#include "companion/cmd/qs-companion/companiongui/customer_console_output.h"
#include "companion/cmd/qs-companion/companiongui/native_window.h"
#include "companion/cmd/qs-companion/companiongui/window_state_build.h"
#include "companion/cmd/qs-companion/instancelease/instance_lease.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cmd/qs-companion/productconsole/product_console.h"
#include "companion/internal/ownerfile/ownerfile.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/fake_consent_dialog.h"
#include "testkit/fake_console_access.h"
#include "testkit/fake_customer_account_client.h"
#include "testkit/fake_gui_product_session.h"

namespace companiongui {
namespace {

class outputWriter final : public e2ee::LocalTextWriter {
 public:
  explicit outputWriter(std::shared_ptr<customerConsoleOutput> out) : out_(std::move(out)) {}
  void WriteText(std::string_view text) override { out_->Write(text); }

 private:
  std::shared_ptr<customerConsoleOutput> out_;
};

// A native caller whose core takes local keys; with `hold`, the first key
// waits until the test releases it.
class heldCore final : public nativesession::productNativeControlTarget {
 public:
  bool localControlReady() override { return true; }
  base::Error localControl(const base::Context&, std::string_view) override {
    if (hold && !held_.exchange(true)) {
      entered.count_down();
      release.wait();
    }
    return {};
  }
  bool hold = false;
  std::latch entered{1};
  std::latch release{1};

 private:
  std::atomic<bool> held_ = false;
};

class NativeWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    pref_ = scratch_.path() + "/pref";
    ASSERT_EQ(::mkdir(pref_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((scratch_.path() + "/pkg").c_str(), 0700), 0);
    fifo_ = scratch_.path() + "/control";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    dialog_.behaviour = {{"window_check", "true"},
                         {"announce", announce_.Path()},
                         {"window_log", scratch_.path() + "/window.log"}};
    output_ = std::make_shared<customerConsoleOutput>();
    product_ = std::make_shared<testkit::FakeGUIProductSession>();
    guiProductView view;
    view.Status = "Bereit";
    product_->SetView(view);
  }

  // The window's record over the package written with the current behaviour.
  void Make() {
    ASSERT_FALSE(dialog_.Write());
    auto verified = nativepackage::verifyProductNativePackage(dialog_.tree.ManifestPath(),
                                                              dialog_.tree.ManifestSHA256());
    ASSERT_TRUE(verified.has_value()) << verified.error().Message();
    renderer_ = verified->consentDialog;
    companionGUI::environment env;
    env.root = scratch_.path() + "/pkg";
    env.manifest = dialog_.tree.ManifestPath();
    env.verify =
        [this](std::string_view) -> base::Result<nativepackage::VerifiedProductNativePackage> {
      auto p = nativepackage::verifyProductNativePackage(dialog_.tree.ManifestPath(),
                                                         dialog_.tree.ManifestSHA256());
      if (!p) return p;
      p->productRealm = "example.org";
      p->sourceCommit = std::string(40, 'a');
      if (afterCheck_) afterCheck_();
      return p;
    };
    env.instanceDirectory = [this]() -> base::Result<std::string> { return pref_; };
    env.newAccount =
        [this](std::string_view root) -> base::Result<std::shared_ptr<customerAccount>> {
      return std::make_shared<customerAccount>(client_, std::string(root));
    };
    env.startCustomerProduct = product_->CustomerStarter();
    env.windowOutput = output_;
    gui_ = std::make_unique<companionGUI>(std::move(env));
  }

  // A graphical-only console with a "wait" lifecycle on the session.
  void WithConsole() {
    auto lifecycle = commandbase::newConnectionLifecycle("wait");
    ASSERT_TRUE(lifecycle.has_value());
    productconsole::productConsoleConfig config;
    auto run = base::WithCancel(base::Context::Background());
    config.ctx = run.ctx;
    config.cancel = run.cancel;
    config.output = std::make_shared<outputWriter>(output_);
    config.lifecycle = *lifecycle;
    config.graphicalOnly = true;
    console_ = productconsole::productConsole::New(std::move(config));
    product_->SetConsole(console_, *lifecycle);
  }

  void Serve() {
    announce_.Reset();
    // The window's end ends every wait for a renderer's line, so a window that
    // ends early fails the test instead of holding it up.
    served_ = std::async(std::launch::async, [this] {
      base::Error err = gui_->serveNativeCustomer();
      announce_.End();
      return err;
    });
    // "PID 0" from the renderer; lines of an earlier renderer may come first.
    for (std::string line = announce_.Await();; line = announce_.Await()) {
      ASSERT_FALSE(line.empty()) << "the window ended before its renderer announced itself";
      if (!line.starts_with("state ") && !line.starts_with("bad ") && line.ends_with(" 0")) break;
    }
  }

  // The next announced state that contains every one of `texts`.
  std::string AwaitState(std::initializer_list<std::string_view> texts) {
    for (;;) {
      std::string line = announce_.Await();
      if (line.empty()) return "";
      bool all = line.starts_with("state ");
      for (std::string_view t : texts) all = all && line.find(t) != std::string::npos;
      if (all) return line;
    }
  }

  void Send(const std::string& line) {
    if (!control_.is_open()) control_.open(fifo_, std::ios::binary);
    control_ << line << "\n" << std::flush;
  }

  base::Error Served() { return served_.get(); }

  void TearDown() override {
    if (control_.is_open()) control_.close();
    if (gui_) (void)gui_->close();
    if (console_) console_->Close();
  }

  platform::ScratchDir scratch_;
  std::string pref_;
  std::string fifo_;
  std::string renderer_;
  testkit::FakeConsentDialog dialog_{scratch_.path() + "/dialog", QS_FAKE_CONSENT_DIALOG_PROGRAM};
  testkit::DialogAnnouncements announce_{scratch_.path() + "/announce.sock"};
  std::ofstream control_;
  std::shared_ptr<customerConsoleOutput> output_;
  std::shared_ptr<testkit::FakeCustomerAccountClient> client_ =
      std::make_shared<testkit::FakeCustomerAccountClient>();
  std::shared_ptr<testkit::FakeGUIProductSession> product_;
  std::shared_ptr<productconsole::productConsole> console_;
  std::unique_ptr<companionGUI> gui_;
  std::future<base::Error> served_;
  std::function<void()> afterCheck_;  // runs right after the window's package check
};

TEST_F(NativeWindowTest, StatesComeAtOnceAndKeepComingUntilStop) {
  dialog_.behaviour["window_control"] = fifo_;
  Make();
  Serve();
  std::string first = AwaitState({R"("status":"Bereit")", R"("show_sequence":1,)"});
  EXPECT_NE(first.find(R"("version":"Version 0.1.0-development · Build aaaaaaaaaaaa)"),
            std::string::npos)
      << first;
  // The reopen hook's body: the next states carry the raised sequence.
  ASSERT_FALSE(gui_->showNativeCustomer());
  AwaitState({R"("show_sequence":2,)"});
  Send(R"({"kind":"stop"})");
  EXPECT_FALSE(Served());
  EXPECT_TRUE(product_->Closed());
  EXPECT_ERROR(gui_->showNativeCustomer(), ErrNativeWindow);
  std::ifstream log(scratch_.path() + "/window.log");
  for (std::string line; std::getline(log, line);) EXPECT_TRUE(line.starts_with("state ")) << line;
}

TEST_F(NativeWindowTest, TheProductSessionEndingByItsRuleEndsTheWindow) {
  Make();
  Serve();
  ASSERT_FALSE(AwaitState({R"("status":"Bereit")"}).empty());
  product_->EndByExitRule();
  // A window that stayed would be ended by the record's close in TearDown.
  ASSERT_EQ(served_.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the window stayed after its product session ended";
  EXPECT_FALSE(Served());
  // It ended by itself: the record does not close it once more.
  EXPECT_FALSE(product_->Closed());
}

struct misbehaviour {
  std::map<std::string, std::string> behaviour;
};

TEST_F(NativeWindowTest, AMisbehavingRendererEndsTheWindowWithTheWindowError) {
  const std::vector<misbehaviour> cases = {
      {{{"window", "exit"}}},
      {{{"window", "invalid"}}},
      {{{"window", "long"}}},
      {{{"window_start", R"({"kind":"key","key":"q"})"}}},
      {{{"window_start", R"({"kind":"stop"})"}, {"window_exit", "3"}}},
      {{{"window_start", R"({"kind":"stop"})"}, {"window", "ignore_eof"}}},
      // It stops reading with a state half written: the window still ends.
      {{{"window", "stall"}}},
  };
  for (const misbehaviour& c : cases) {
    SCOPED_TRACE(c.behaviour.begin()->second);
    auto base = dialog_.behaviour;
    for (const auto& [k, v] : c.behaviour) dialog_.behaviour[k] = v;
    product_->Reopen();
    Make();
    // States far larger than a page of the renderer's input.
    output_->Write(std::string(32000, 'x'));
    Serve();
    EXPECT_ERROR(Served(), ErrNativeWindow);
    gui_.reset();
    dialog_.behaviour = base;
  }
}

TEST_F(NativeWindowTest, ATenthActionBehindARunningOneAndEightQueuedIsDropped) {
  dialog_.behaviour["window_control"] = fifo_;
  Make();
  WithConsole();
  auto core = std::make_shared<heldCore>();
  core->hold = true;
  console_->registerNativeControl(core);
  Serve();
  AwaitState({R"("status":"Bereit")"});
  Send(R"({"kind":"key","key":"R"})");
  core->entered.wait();
  for (int i = 0; i < 9; ++i) Send(R"({"kind":"key","key":"R"})");
  AwaitState({std::string(R"("error":")") + std::string(kNativeBusyQueue) + "\""});
  core->release.count_down();
  Send(R"({"kind":"stop"})");
  EXPECT_FALSE(Served());
}

TEST_F(NativeWindowTest, VShowsTheShortPasswordOfTheCurrentAccessUntilParked) {
  dialog_.behaviour["window_control"] = fifo_;
  Make();
  WithConsole();
  const std::string file = scratch_.path() + "/public-password";
  constexpr std::string_view kPassword = "able-042-zoom";
  ASSERT_TRUE(ownerfile::WriteExclusive(file, base::AsBytes(kPassword)).has_value());
  auto access = std::make_shared<testkit::FakeRelayAccess>();
  access->shortPasswordFile = file;
  console_->setAccess(access);
  Serve();
  ASSERT_FALSE(AwaitState({R"("status":"Bereit")", R"("busy":false)", R"("temporary_password":"")"})
                   .empty());
  Send(R"({"kind":"key","key":"V"})");
  // The state carries the password from the access's owner-only file, and
  // the console's access details are in the output.
  ASSERT_FALSE(
      AwaitState({R"("temporary_password":"able-042-zoom")", "Kennwort: able-042-zoom"}).empty());
  // An access that no longer belongs to the admission period shows none.
  access->current = false;
  ASSERT_FALSE(AwaitState({R"("temporary_password":"")"}).empty());
  access->current = true;
  ASSERT_FALSE(AwaitState({R"("temporary_password":"able-042-zoom")"}).empty());
  // Parking forgets it.
  Send(R"({"kind":"key","key":"P"})");
  ASSERT_FALSE(AwaitState({R"("parked":true)", R"("temporary_password":"")"}).empty());
  Send(R"({"kind":"key","key":"P"})");
  ASSERT_FALSE(AwaitState({R"("parked":false)", R"("temporary_password":"")"}).empty());
  Send(R"({"kind":"stop"})");
  EXPECT_FALSE(Served());
}

TEST_F(NativeWindowTest, ParkLANWhileParkedResumeAndTwoReadyCores) {
  dialog_.behaviour["window_control"] = fifo_;
  Make();
  WithConsole();
  Serve();
  AwaitState({R"("status":"Bereit")", R"("parked":false)", R"("busy":false)"});
  Send(R"({"kind":"key","key":"P"})");
  AwaitState({R"("parked":true)", R"("temporary_password":"")"});
  Send(R"({"kind":"key","key":"L"})");
  AwaitState({std::string(kNativeLANUnavailable)});
  Send(R"({"kind":"key","key":"P"})");
  AwaitState({R"("parked":false)", R"("signed_out":true)"});
  // Signed in, P parks and resumes as well.
  Send(R"({"kind":"login"})");
  AwaitState({R"("signed_in":true)", R"("busy":false)", R"("parked":false)"});
  Send(R"({"kind":"key","key":"P"})");
  AwaitState({R"("parked":true)", R"("signed_in":true)"});
  Send(R"({"kind":"key","key":"P"})");
  AwaitState({R"("parked":false)", R"("signed_in":true)"});
  auto one = std::make_shared<heldCore>();
  auto two = std::make_shared<heldCore>();
  console_->registerNativeControl(one);
  console_->registerNativeControl(two);
  Send(R"({"kind":"key","key":"R"})");
  AwaitState({std::string(kNativeOneCoreRequired), std::string(kNativeActionFailed)});
  Send(R"({"kind":"key","key":"CTRL-C"})");
  EXPECT_FALSE(Served());
}

TEST_F(NativeWindowTest, AMobileStartTakesOverOnlyFromAParkedIdleSession) {
  dialog_.behaviour["window_control"] = fifo_;
  Make();
  WithConsole();
  const std::string dir = scratch_.path() + "/instance";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string artifact(64, 'b');
  auto owner = instancelease::acquireCanonicalInstanceAtWithMobileStart(
      dir, artifact, [this] { return gui_->showNativeCustomer(); }, false);
  ASSERT_TRUE(owner.has_value()) << owner.error().Message();
  ASSERT_TRUE(owner->lease);
  owner->lease->setParkedYield([this] { return gui_->customerParkedYield(); });
  // Before a product session exists the hook refuses.
  EXPECT_FALSE(gui_->customerParkedYield().yielded);
  Serve();
  AwaitState({R"("status":"Bereit")", R"("busy":false)"});
  // A second start of the same build raises the show sequence.
  auto second = instancelease::acquireCanonicalInstanceAtWithMobileStart(
      dir, artifact, [] { return base::Error(); }, false);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_TRUE(second->reopened);
  AwaitState({R"("show_sequence":2,)"});
  // Parked with an active connection: refused.
  std::shared_ptr<commandbase::connectionLifecycle> lifecycle = product_->lifecycle();
  ASSERT_FALSE(lifecycle->connected());
  Send(R"({"kind":"key","key":"P"})");
  AwaitState({R"("parked":true)"});
  EXPECT_FALSE(gui_->customerParkedYield().yielded);
  ASSERT_TRUE(lifecycle->disconnected().has_value());
  // Parked and idle: the Mobile start is answered "yielding", the window
  // closes, and once the lease is let go the Mobile start holds it.
  std::future<base::Result<instancelease::AcquiredInstance>> mobile =
      std::async(std::launch::async, [&] {
        return instancelease::acquireCanonicalInstanceAtWithMobileStart(
            dir, artifact, [] { return base::Error(); }, true);
      });
  EXPECT_FALSE(Served());
  owner->lease->setParkedYield(nullptr);
  owner->lease->Close();
  base::Result<instancelease::AcquiredInstance> taken = mobile.get();
  ASSERT_TRUE(taken.has_value()) << taken.error().Message();
  EXPECT_TRUE(taken->lease);
}

TEST_F(NativeWindowTest, ARendererSwappedAfterTheCheckIsNotStarted) {
  Make();
  const std::string marker = scratch_.path() + "/swapped-program-ran";
  // Right after the window's check another program takes the renderer's
  // place in the package.
  afterCheck_ = [&] {
    const std::string swap = renderer_ + ".swap";
    {
      std::ofstream out(swap, std::ios::binary);
      out << "#!/bin/sh\ntouch '" << marker << "'\n";
    }
    ASSERT_EQ(::chmod(swap.c_str(), 0700), 0);
    ASSERT_EQ(::rename(swap.c_str(), renderer_.c_str()), 0);
  };
  EXPECT_ERROR(gui_->serveNativeCustomer(), ErrNativeWindow);
  EXPECT_FALSE(std::ifstream(marker).is_open());
}

TEST_F(NativeWindowTest, WithoutARendererInThePackageNoProcessStarts) {
  Make();
  companionGUI::environment env;
  env.verify = [](std::string_view) -> base::Result<nativepackage::VerifiedProductNativePackage> {
    return nativepackage::VerifiedProductNativePackage{};
  };
  companionGUI gui(std::move(env));
  EXPECT_ERROR(gui.serveNativeCustomer(), ErrNativeWindow);
  EXPECT_FALSE(std::ifstream(scratch_.path() + "/window.log").is_open());
}

}  // namespace
}  // namespace companiongui
