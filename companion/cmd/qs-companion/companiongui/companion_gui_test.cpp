// The product window's record with a scripted account client and product
// session: the start-up choice and session identity, the identity preference
// command, and the account commands (one at a time, cancel always accepted,
// a failed command leaves admission parked).
#include "companion/cmd/qs-companion/companiongui/companion_gui.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "companion/accountnative/errors.h"
#include "companion/cmd/qs-companion/commandbase/local_companion.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/companionwindow/frame_writer.h"
#include "companion/cspvault/store.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/fake_customer_account_client.h"
#include "testkit/fake_gui_product_session.h"

namespace companiongui {
namespace {

namespace fs = std::filesystem;

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CompanionGUITest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    pref_ = scratch_.path() + "/pref";
    ASSERT_EQ(::mkdir(pref_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((scratch_.path() + "/pkg").c_str(), 0700), 0);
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
    env.startCustomerProduct =
        [this](const customerProductStart&) -> base::Result<std::shared_ptr<guiProductSession>> {
      ++starts_;
      return product_;
    };
    gui_ = std::make_unique<companionGUI>(std::move(env));
  }

  void Open() {
    gui_->beginCustomerWork(base::Context::Background());
    ASSERT_FALSE(gui_->openCustomer(base::Context::Background()));
  }

  platform::ScratchDir scratch_;
  std::string pref_;
  std::shared_ptr<testkit::FakeCustomerAccountClient> client_;
  std::shared_ptr<testkit::FakeGUIProductSession> product_;
  int starts_ = 0;
  std::unique_ptr<companionGUI> gui_;
};

TEST_F(CompanionGUITest, WithoutAPreferenceTheWindowRunsASessionIdentity) {
  Open();
  EXPECT_FALSE(gui_->startupPreference().PersistentIdentity);
  EXPECT_FALSE(gui_->startupPreference().NextPersistentIdentity);
  const std::string root = gui_->runningCompanionShared()->packageRoot;
  EXPECT_EQ(fs::path(root).parent_path(), pref_ + "/session-state");
  EXPECT_TRUE(fs::path(root).filename().string().starts_with("session-"));
  // The window's state frames say so.
  const std::string frame = companionwindow::EncodeState(gui_->nativeCustomerState());
  EXPECT_NE(frame.find("\"persistent_identity\":false"), std::string::npos) << frame;
  EXPECT_EQ(frame.find("\"persistent_identity\":true"), std::string::npos) << frame;
  EXPECT_EQ(gui_->accountView().Status, "Nicht angemeldet");
  EXPECT_EQ(starts_, 1);
  EXPECT_FALSE(gui_->close());
  EXPECT_TRUE(product_->Closed());
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(fs::exists(pref_ + "/startup-preference.json"));
}

TEST_F(CompanionGUITest, ADamagedPreferenceBlocksTheStart) {
  for (std::string_view bad :
       {"{\"persistent_identity\":true}", "{\"persistent_identity\": true}\n"}) {
    SCOPED_TRACE(bad);
    std::ofstream(pref_ + "/startup-preference.json") << bad;
    ::chmod((pref_ + "/startup-preference.json").c_str(), 0600);
    gui_->beginCustomerWork(base::Context::Background());
    EXPECT_ERROR(gui_->openCustomer(base::Context::Background()), ErrCustomerPreference);
    EXPECT_EQ(gui_->startupError(), ErrCustomerPreference.OwnText());
    EXPECT_EQ(gui_->runningCompanionShared(), nullptr);
    EXPECT_EQ(starts_, 0);
  }
}

TEST_F(CompanionGUITest, TheIdentityCommandChangesOnlyTheNextStart) {
  EXPECT_ERROR(gui_->customerIdentityPreferenceCommand(true), accountnative::ErrServiceUnavailable);
  Open();
  ASSERT_FALSE(gui_->customerIdentityPreferenceCommand(true));
  EXPECT_EQ(Contents(pref_ + "/startup-preference.json"), "{\"persistent_identity\":true}\n");
  EXPECT_FALSE(gui_->startupPreference().PersistentIdentity);
  EXPECT_TRUE(gui_->startupPreference().NextPersistentIdentity);
  ASSERT_FALSE(gui_->customerIdentityPreferenceCommand(false));
  EXPECT_EQ(Contents(pref_ + "/startup-preference.json").size(), 30u);
  EXPECT_FALSE(gui_->close());
  EXPECT_ERROR(gui_->customerIdentityPreferenceCommand(true), accountnative::ErrServiceUnavailable);
}

TEST_F(CompanionGUITest, CancelWhileIdleChangesNothingAndUnknownPathsAreRefused) {
  Open();
  const customerAccountView before = gui_->accountView();
  EXPECT_FALSE(gui_->customerAccountCommand("/account/cancel", false, "", ""));
  EXPECT_EQ(gui_->accountView(), before);
  EXPECT_FALSE(product_->Parked());
  for (std::string_view path : {"/account/other", "/account/login/", "account/login", ""}) {
    EXPECT_ERROR(gui_->customerAccountCommand(path, false, "", ""),
                 accountnative::ErrServiceUnavailable);
  }
  EXPECT_EQ(gui_->accountView(), before);
  EXPECT_EQ(client_->logins(), 0);
}

TEST_F(CompanionGUITest, OneCommandAtATimeAndACancelledSignInLeavesAdmissionParked) {
  Open();
  client_->loginWaits = true;
  ASSERT_FALSE(gui_->customerAccountCommand("/account/login", true, "", ""));
  client_->AwaitWaitingLogin();
  EXPECT_TRUE(product_->Parked());
  EXPECT_TRUE(gui_->accountView().Busy);
  for (std::string_view path :
       {"/account/login", "/account/logout", "/account/retry", "/account/restore-saved"}) {
    EXPECT_ERROR(gui_->customerAccountCommand(path, false, "", ""),
                 accountnative::ErrServiceUnavailable);
  }
  EXPECT_EQ(client_->logins(), 1);
  ASSERT_FALSE(gui_->customerAccountCommand("/account/cancel", false, "", ""));
  // close waits for the account task to end.
  EXPECT_FALSE(gui_->close());
  const customerAccountView v = gui_->accountView();
  EXPECT_EQ(v.Status, "Kontostatus nicht bestätigt");
  EXPECT_EQ(v.Error, kAccountGenericError);
  EXPECT_EQ(gui_->startupError(), kAccountGenericError);
  EXPECT_TRUE(product_->Parked());
}

TEST_F(CompanionGUITest, SignInChoiceAndSignOutResumeAdmission) {
  Open();
  ASSERT_FALSE(gui_->customerAccountCommand("/account/login", false, "", ""));
  product_->AwaitResumes(1);
  customerAccountView v = gui_->accountView();
  EXPECT_EQ(v.Status, "Angemeldet");
  ASSERT_EQ(v.Choices.size(), 2u);
  EXPECT_TRUE(v.Choices[1].Selected);
  EXPECT_FALSE(product_->Parked());

  ASSERT_FALSE(gui_->customerAccountCommand("/account/context", false, v.Token, "0"));
  product_->AwaitResumes(2);
  EXPECT_TRUE(gui_->accountView().Choices[0].Selected);
  EXPECT_EQ(client_->Selected()->choice.Kind, "private");

  // A stale token fails the command, and admission stays parked.
  ASSERT_FALSE(gui_->customerAccountCommand("/account/context", false, v.Token, "1"));
  EXPECT_FALSE(gui_->close());
  EXPECT_EQ(gui_->accountView().Status, "Kontostatus nicht bestätigt");
  EXPECT_TRUE(product_->Parked());
  EXPECT_EQ(starts_, 1);
}

TEST_F(CompanionGUITest, AWindowClosedWhileTheIdentityOpensRetiresIt) {
  ASSERT_EQ(::mkdir((scratch_.path() + "/pkg/data").c_str(), 0700), 0);
  std::ofstream(pref_ + "/startup-preference.json") << "{\"persistent_identity\":true}\n";
  ::chmod((pref_ + "/startup-preference.json").c_str(), 0600);
  std::shared_ptr<commandbase::runningCompanion> opened;
  companionGUI::environment env;
  env.root = scratch_.path() + "/pkg";
  env.verify = [](std::string_view) -> base::Result<nativepackage::VerifiedProductNativePackage> {
    nativepackage::VerifiedProductNativePackage p;
    p.productRealm = "example.org";
    return p;
  };
  env.instanceDirectory = [this]() -> base::Result<std::string> { return pref_; };
  companionGUI* gui = nullptr;
  env.opener = [&](std::string_view stateRoot, std::string_view,
                   const nativepackage::VerifiedProductNativePackage&)
      -> base::Result<std::unique_ptr<commandbase::runningCompanion>> {
    EXPECT_EQ(stateRoot, scratch_.path() + "/pkg");
    commandbase::localCompanionOptions o;
    o.passphrase = base::SecretBytes(base::AsBytes("passphrase for the test"));
    o.realm = "example.org";
    o.displayName = "Telvora Companion";
    auto running = commandbase::openLocalCompanion(stateRoot, std::move(o));
    // The window goes away meanwhile.
    EXPECT_FALSE(gui->close());
    return running;
  };
  auto window = std::make_unique<companionGUI>(std::move(env));
  gui = window.get();
  window->beginCustomerWork(base::Context::Background());
  EXPECT_ERROR(window->openCustomer(base::Context::Background()),
               accountnative::ErrServiceUnavailable);
  EXPECT_EQ(window->runningCompanionShared(), nullptr);
  // Nothing of it stays open: its vault opens again.
  auto again = ASSERT_VALUE(
      cspvault::Store::Open(scratch_.path() + "/pkg/data/vault", "passphrase for the test", {}));
  EXPECT_FALSE(again.Close());
}

}  // namespace
}  // namespace companiongui
