// The product window's tasks on their own: the state writer on a manual
// timer, the frame reader's end, and the account command task and the close
// sequence with a scripted account client and product session.
#include "companion/cmd/qs-companion/companiongui/customer_window_tasks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/encoding.h"
#include "base/testing/manual_clock.h"
#include "companion/accountnative/errors.h"
#include "companion/accountsignin/account_fakes_testing.h"
#include "companion/cmd/qs-companion/commandbase/local_companion.h"
#include "companion/cmd/qs-companion/companiongui/companion_gui.h"
#include "companion/cmd/qs-companion/companiongui/customer_account.h"
#include "companion/cmd/qs-companion/companiongui/customer_state.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/companionwindow/frame_writer.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/fake_customer_account_client.h"
#include "testkit/fake_gui_product_session.h"
#include "testkit/freedmemory/freed_memory.h"

namespace companiongui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts the frames written to it; fails every write from `failFrom` on.
class countingWriter final : public base::Writer {
 public:
  explicit countingWriter(int failFrom = -1) : failFrom_(failFrom) {}
  base::IOResult Write(base::ByteView data) override {
    std::lock_guard lock(mu_);
    if (failFrom_ >= 0 && frames_ >= failFrom_)
      return {0, base::Error::Fixed("renderer input closed")};
    for (std::uint8_t c : data) frames_ += c == '\n';
    cv_.notify_all();
    return {static_cast<std::int64_t>(data.size()), {}};
  }
  void AwaitFrames(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return frames_ >= n; });
  }
  int Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int frames_ = 0;
  int failFrom_;
};

companionwindow::State SomeState() {
  companionwindow::State s;
  s.Status = "Bereit";
  return s;
}

TEST(NativeStateWriter, TheFirstStateComesAtOnceAndThenOnePerTick) {
  base::ManualContinuousClock clock;
  countingWriter out;
  nativeActionQueue errors;
  base::CancelableContext pipes = base::WithCancel(base::Context::Background());
  std::jthread writer(
      [&] { runNativeStateWriter(out, SomeState, clock.Timers(), errors, pipes.ctx); });
  out.AwaitFrames(1);
  for (int frame = 2; frame <= 4; ++frame) {
    // The next tick is armed before each frame is written.
    clock.Advance(199ms);
    EXPECT_EQ(out.Frames(), frame - 1);
    clock.Advance(1ms);
    out.AwaitFrames(frame);
  }
  pipes.cancel();
  writer.join();
  EXPECT_EQ(out.Frames(), 4);
  EXPECT_FALSE(errors.Failure());
  // Its ticker went with it.
  EXPECT_EQ(clock.Timers().PendingCount(), 0u);
}

TEST(NativeStateWriter, AFailedWriteIsMarkedAndEndsTheWriter) {
  base::ManualContinuousClock clock;
  countingWriter out(/*failFrom=*/1);
  nativeActionQueue errors;
  base::CancelableContext pipes = base::WithCancel(base::Context::Background());
  std::jthread writer(
      [&] { runNativeStateWriter(out, SomeState, clock.Timers(), errors, pipes.ctx); });
  out.AwaitFrames(1);
  clock.Advance(200ms);
  writer.join();
  EXPECT_TRUE(errors.Failure());
  // The consumer wakes without an action.
  EXPECT_FALSE(errors.Take(base::Context::Background()).has_value());
  EXPECT_EQ(clock.Timers().PendingCount(), 0u);
}

TEST(NativeFrameReader, HandsOverValidActionsAndMarksTheFirstBadLine) {
  struct row {
    std::string_view name, input;
    std::size_t actions;
    base::Error failure;
  };
  const row rows[] = {
      {"end of stream", "", 0, base::ErrEOF},
      {"two actions", "{\"kind\":\"stop\"}\n{\"kind\":\"login\"}\n", 2, base::ErrEOF},
      {"invalid action", "{\"kind\":\"stop\"}\n{\"kind\":\"no such\"}\n{\"kind\":\"stop\"}\n", 1,
       companionwindow::ErrAction},
      {"not JSON", "stop\n", 0, companionwindow::ErrFrame},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    base::MemoryReader in(base::AsBytes(r.input));
    nativeActionQueue actions, errors;
    runNativeFrameReader(in, actions, errors, base::Context::Background());
    EXPECT_ERROR(errors.Failure(), r.failure);
    std::size_t taken = 0;
    base::CancelableContext none = base::WithCancel(base::Context::Background());
    none.cancel();
    while (actions.Take(none.ctx)) ++taken;
    EXPECT_EQ(taken, r.actions);
  }
}

TEST(NativeFrameReader, AFullQueueAndEndedPipesEndTheReaderWithoutHandingOver) {
  std::string lines;
  for (std::size_t i = 0; i < kNativeQueueCapacity + 1; ++i) lines += "{\"kind\":\"login\"}\n";
  base::MemoryReader in(base::AsBytes(lines));
  nativeActionQueue actions, errors;
  base::CancelableContext pipes = base::WithCancel(base::Context::Background());
  pipes.cancel();
  runNativeFrameReader(in, actions, errors, pipes.ctx);
  EXPECT_FALSE(errors.Failure());
  // Eight went in; the ninth found no room and was dropped.
  std::size_t taken = 0;
  while (actions.Take(pipes.ctx)) ++taken;
  EXPECT_EQ(taken, kNativeQueueCapacity);
}

class CustomerWindowTasksTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    pref_ = scratch_.path() + "/pref";
    ASSERT_EQ(::mkdir(pref_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((scratch_.path() + "/pkg").c_str(), 0700), 0);
    ASSERT_NO_FATAL_FAILURE(MakeWindow());
  }

  // An opened window with a session identity, a fresh client and session.
  void MakeWindow() {
    client_ = std::make_shared<testkit::FakeCustomerAccountClient>();
    product_ = std::make_shared<testkit::FakeGUIProductSession>();
    companionGUI::environment env;
    env.root = scratch_.path() + "/pkg";
    env.manifest = "/nonexistent/manifest.json";
    env.verify = [](std::string_view) -> base::Result<nativepackage::VerifiedProductNativePackage> {
      nativepackage::VerifiedProductNativePackage p;
      p.productRealm = "example.org";
      return p;
    };
    env.instanceDirectory = [this]() -> base::Result<std::string> { return pref_; };
    env.newAccount =
        [this](std::string_view root) -> base::Result<std::shared_ptr<customerAccount>> {
      return std::make_shared<customerAccount>(client_, std::string(root));
    };
    env.startCustomerProduct = product_->CustomerStarter();
    gui_ = std::make_unique<companionGUI>(std::move(env));
    gui_->beginCustomerWork(base::Context::Background());
    ASSERT_FALSE(gui_->openCustomer(base::Context::Background()));
    root_ = gui_->runningCompanionShared()->packageRoot;
    ASSERT_TRUE(fs::exists(root_));
  }

  platform::ScratchDir scratch_;
  std::string pref_, root_;
  std::shared_ptr<testkit::FakeCustomerAccountClient> client_;
  std::shared_ptr<testkit::FakeGUIProductSession> product_;
  std::unique_ptr<companionGUI> gui_;
};

TEST_F(CustomerWindowTasksTest, AFailedSignOutIsShownAndLeavesAdmissionParkedWithoutARefresh) {
  ASSERT_FALSE(gui_->customerAccountCommand("/account/login", false, "", ""));
  product_->AwaitResumes(1);
  const int reads = client_->stateReads();
  const base::Error refused = accountnative::ErrAuthenticationRejected;
  client_->logoutError = refused;
  ASSERT_FALSE(gui_->customerAccountCommand("/account/logout", false, "", ""));
  // close waits for the task.
  EXPECT_FALSE(gui_->close());
  EXPECT_EQ(client_->stateReads(), reads);
  EXPECT_EQ(gui_->startupError(), customerAccountError(refused));
  EXPECT_EQ(gui_->accountView().Status, "Kontostatus nicht bestätigt");
  EXPECT_TRUE(product_->Parked());
}

TEST_F(CustomerWindowTasksTest, AWindowClosedDuringACommandEndsItWithoutResumingAdmission) {
  client_->loginWaits = true;
  ASSERT_FALSE(gui_->customerAccountCommand("/account/login", false, "", ""));
  client_->AwaitWaitingLogin();
  // The close cancels the task's context and returns once it reported done.
  EXPECT_FALSE(gui_->close());
  EXPECT_FALSE(gui_->accountView().Busy);
  EXPECT_TRUE(product_->Parked());
  EXPECT_EQ(client_->closes(), 1);
  EXPECT_ERROR(gui_->customerAccountCommand("/account/login", false, "", ""),
               accountnative::ErrServiceUnavailable);
  EXPECT_EQ(client_->logins(), 1);
}

TEST_F(CustomerWindowTasksTest, TheCloseSequence) {
  const base::Error productFailed = base::Error::Fixed("product session close failed");
  const base::Error clientFailed = base::Error::Fixed("account client close failed");
  struct row {
    std::string_view name;
    base::Error product, client;
    bool rootStays;
  };
  const row rows[] = {
      {"clean", {}, {}, false},
      {"product fails", productFailed, {}, true},
      {"both fail", productFailed, clientFailed, true},
      {"client fails", {}, clientFailed, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (!gui_) {
      ASSERT_NO_FATAL_FAILURE(MakeWindow());
    }
    product_->SetCloseError(r.product);
    client_->closeError = r.client;
    const base::Error first = gui_->close();
    std::vector<base::Error> want;
    if (r.product) want.push_back(r.product);
    if (r.client) want.push_back(r.client);
    EXPECT_EQ(first.Message(), base::Join(want).Message());
    // The client is closed whatever came before; the session identity only
    // after nothing failed.
    EXPECT_EQ(client_->closes(), 1);
    EXPECT_EQ(fs::exists(root_), r.rootStays);
    // A second close does nothing and answers the same.
    EXPECT_EQ(gui_->close().Message(), first.Message());
    EXPECT_EQ(client_->closes(), 1);
    gui_.reset();
    fs::remove_all(root_);
  }
}

}  // namespace
}  // namespace companiongui

namespace companiongui {
namespace {

// A session identity whose package fails to close keeps its directory, and
// the error names the German storage text first; a second close answers
// the same.
TEST(CustomerSessionStateClose, AFailedPackageCloseKeepsTheRootAndNamesTheStoreFirst) {
  platform::ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  auto state = newCustomerSessionState(scratch.path() + "/state", "example.org", "auto",
                                       &base::SystemRandom());
  ASSERT_TRUE(state) << testkit::ErrorOf(state);
  const std::string root = (*state)->root;
  const std::string runRoot = (*state)->running->product->RunRoot();
  ASSERT_FALSE(runRoot.empty());
  // Something else takes the run directory's place, so the package cannot
  // remove it.
  fs::rename(runRoot, runRoot + ".moved");
  std::ofstream(runRoot) << "not the run directory";
  const base::Error err = (*state)->Close();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with(ErrCustomerStore.Message())) << err;
  EXPECT_NE(err.Message(), ErrCustomerStore.Message());
  EXPECT_TRUE(fs::exists(root));
  EXPECT_EQ((*state)->Close().Message(), err.Message());
}

}  // namespace
}  // namespace companiongui

namespace companiongui {
namespace {

// Hands out `first` once, then a counter; keeps no heap copy of its own.
class markerRandom final : public base::Random {
 public:
  explicit markerRandom(base::ByteView first) : first_(first) {}
  void Fill(base::MutableByteView buf) override {
    for (std::uint8_t& b : buf) b = used_ < first_.size() ? first_[used_++] : counter_++;
  }

 private:
  base::ByteView first_;
  std::size_t used_ = 0;
  std::uint8_t counter_ = 0;
};

// The session identity's 32 random bytes and their hexadecimal passphrase
// are overwritten before their memory is freed, on the way in and out.
TEST(CustomerSessionStateSecrets, TheRandomBytesAndThePassphraseAreWiped) {
  base::Bytes raw(32);
  for (std::size_t i = 0; i < raw.size(); ++i)
    raw[i] = static_cast<std::uint8_t>(0xa0 + (i * 7) % 0x50);
  const std::string hex = base::ToHex(raw);
  for (bool watchHex : {false, true}) {
    SCOPED_TRACE(watchHex ? "passphrase" : "random bytes");
    platform::ScratchDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    markerRandom random(raw);
    testkit::FreedMemoryWatch watch(watchHex ? base::AsBytes(hex) : base::ByteView(raw));
    {
      auto state =
          newCustomerSessionState(scratch.path() + "/state", "example.org", "auto", &random);
      ASSERT_TRUE(state) << testkit::ErrorOf(state);
      EXPECT_FALSE((*state)->Close());
    }
    watch.Stop();
    EXPECT_EQ(watch.Unwiped(), 0u);
  }
}

}  // namespace
}  // namespace companiongui

namespace companiongui {
namespace {

// A first start's vault passphrase: its 32 random bytes and their
// hexadecimal form are overwritten before their memory is freed, the copies
// the store handed back included.
TEST(CustomerVaultSecretWipe, TheNewRandomBytesAndTheirHexFormAreWiped) {
  base::Bytes raw(32);
  for (std::size_t i = 0; i < raw.size(); ++i)
    raw[i] = static_cast<std::uint8_t>(0x30 + (i * 11) % 0x60);
  const std::string hex = base::ToHex(raw);
  for (bool watchHex : {false, true}) {
    SCOPED_TRACE(watchHex ? "passphrase" : "random bytes");
    markerRandom random(raw);
    testkit::FreedMemoryWatch watch(watchHex ? base::AsBytes(hex) : base::ByteView(raw));
    {
      accountsignin::testing::MemoryCredentialStore store;
      auto secret = customerVaultSecret(&store, false, &random);
      ASSERT_TRUE(secret) << testkit::ErrorOf(secret);
      EXPECT_TRUE(base::AsString(secret->view()) == hex);
      EXPECT_EQ(store.saves, 1);
    }
    watch.Stop();
    EXPECT_EQ(watch.Unwiped(), 0u);
  }
}

}  // namespace
}  // namespace companiongui
