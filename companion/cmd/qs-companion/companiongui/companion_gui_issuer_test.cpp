// The account panel's sign-in against the real issuer (tools/account-issuer,
// npm oidc-provider) and the native account API fake (tools/account-api), both
// on 127.0.0.1: the window's "/account/login" opens the sign-in page through
// the account browser, that is a recording xdg-open first on PATH which
// follows the URL with curl to the client's loopback callback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "base/hash.h"
#include "companion/accountsignin/account_fakes_testing.h"
#include "companion/accountsignin/accountsignin_testing.h"
#include "companion/cmd/qs-companion/commandbase/local_companion.h"
#include "companion/cmd/qs-companion/companiongui/companion_gui.h"
#include "companion/cmd/qs-companion/companiongui/customer_account.h"
#include "companion/cmd/qs-companion/companiongui/customer_console_output.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/guilauncher/launcher.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/account_api_peer.h"
#include "testkit/error_assert.h"
#include "testkit/fake_consent_dialog.h"
#include "testkit/fake_gui_product_session.h"
#include "testkit/npm_peer.h"

namespace companiongui {
namespace {

namespace fs = std::filesystem;
namespace ast = accountsignin::testing;

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CompanionGUIAgainstIssuer : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    issuer_.Start();
    if (!issuer_.port().empty()) {
      api_.Start(ast::TestDataPath("issuer.pem"), ast::TestDataPath("issuer.key"),
                 ast::TestDataPath("ca.pem"), issuer_.Issuer());
    }
  }
  static void TearDownTestSuite() {
    api_.Stop();
    issuer_.Stop();
  }

  void SetUp() override {
    TESTKIT_REQUIRE_NPM_PEER("account-issuer", "oidc-provider");
    TESTKIT_REQUIRE_NPM_PEER("account-api", "jose");
    ASSERT_FALSE(issuer_.port().empty()) << issuer_.output();
    ASSERT_FALSE(api_.port().empty()) << api_.output();
    ASSERT_TRUE(api_.Reset());
    // The private context and one company.
    ASSERT_TRUE(api_.Config(R"({"companies":1})"));
    ASSERT_FALSE(scratch_.path().empty());
    pref_ = scratch_.path() + "/pref";
    ASSERT_EQ(::mkdir(pref_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((scratch_.path() + "/bin").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((scratch_.path() + "/pkg").c_str(), 0700), 0);
    const char* old = std::getenv("PATH");
    oldPath_ = old ? old : "";
    ::setenv("PATH", (scratch_.path() + "/bin:" + oldPath_).c_str(), 1);
    pathSet_ = true;

    product_ = std::make_shared<testkit::FakeGUIProductSession>();
    gui_ = std::make_unique<companionGUI>(Environment());
  }
  void TearDown() override {
    if (gui_) (void)gui_->close();
    // Only a PATH this set-up changed: a skipped set-up leaves it as it was.
    if (pathSet_) ::setenv("PATH", oldPath_.c_str(), 1);
  }

  // The window's environment: its package root in the scratch directory,
  // the issuer's account, the fake product and the account browser; the
  // package check yields `package` in the example realm.
  companionGUI::environment Environment(nativepackage::VerifiedProductNativePackage package = {}) {
    companionGUI::environment env;
    env.root = scratch_.path() + "/pkg";
    env.verify =
        [package = std::move(package)](
            std::string_view) -> base::Result<nativepackage::VerifiedProductNativePackage> {
      nativepackage::VerifiedProductNativePackage p = package;
      p.productRealm = "example.org";
      return p;
    };
    env.instanceDirectory = [this]() -> base::Result<std::string> { return pref_; };
    env.newAccount =
        [this](std::string_view root) -> base::Result<std::shared_ptr<customerAccount>> {
      auto client = accountsignin::Client::make(Settings());
      if (!client) return base::Fail(client.error());
      client_ = *client;
      return std::make_shared<customerAccount>(customerAccountClientFor(*client),
                                               std::string(root));
    };
    env.startCustomerProduct = product_->CustomerStarter();
    env.openBrowser = [](const std::string& url) { return guilauncher::OpenAccountBrowser(url); };
    return env;
  }

  accountsignin::clientSettings Settings() {
    accountsignin::clientSettings s;
    s.profile.issuer = issuer_.Issuer();
    s.profile.apiOrigin = api_.Origin();
    s.store = std::make_shared<ast::MemoryCredentialStore>();
    s.time = std::make_shared<ast::SettableTimeSource>();
    s.https.systemRoots = false;
    std::string der = ast::ReadTestFile("ca.der");
    s.https.rootsDER.push_back(base::Bytes(der.begin(), der.end()));
    return s;
  }

  // xdg-open that records its arguments and, with `follow`, goes through the
  // sign-in with curl; without, it only tells the test on a FIFO that it ran,
  // and with `hang` it then does not exit until the test opens and closes the
  // "release" FIFO.
  void InstallOpener(bool follow, bool hang = false) {
    const std::string script = scratch_.path() + "/bin/xdg-open";
    std::ofstream out(script);
    out << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << scratch_.path() << "/opened'\n";
    if (follow) {
      out << "exec /usr/bin/curl -sS -L -o /dev/null -c '" << scratch_.path() << "/jar' -b '"
          << scratch_.path() << "/jar' --cacert '" << ast::TestDataPath("ca.pem") << "' \"$1\"\n";
    } else {
      out << "echo opened > '" << scratch_.path() << "/fifo'\n";
      if (hang) out << "cat '" << scratch_.path() << "/release' > /dev/null\n";
    }
    out.close();
    fs::permissions(script, fs::perms::owner_all);
  }

  std::string PreferencePath(const std::string& root) const {
    const std::string subject = client_->ownerSnapshot().identity.subject;
    return root + "/data/account-context-" +
           base::ToHex(base::crypto::Sha256(base::AsBytes(subject))) + ".json";
  }

  static inline ast::IssuerPeer issuer_;
  static inline testkit::AccountAPIPeer api_;
  platform::ScratchDir scratch_;
  std::string pref_;
  std::string oldPath_;
  bool pathSet_ = false;
  std::shared_ptr<accountsignin::Client> client_;
  std::shared_ptr<testkit::FakeGUIProductSession> product_;
  std::unique_ptr<companionGUI> gui_;
};

TEST_F(CompanionGUIAgainstIssuer, SignInChoosesTheCompanyOfTwoContextsAndSignOutEndsIt) {
  InstallOpener(true);
  gui_->beginCustomerWork(base::Context::Background());
  ASSERT_FALSE(gui_->openCustomer(base::Context::Background()));
  EXPECT_EQ(gui_->accountView().Status, "Nicht angemeldet");

  ASSERT_FALSE(gui_->customerAccountCommand("/account/login", false, "", ""));
  product_->AwaitResumes(1);
  const customerAccountView v = gui_->accountView();
  ASSERT_EQ(v.Status, "Angemeldet") << v.Error << "\n" << issuer_.output() << api_.output();
  EXPECT_TRUE(v.SignedIn);
  EXPECT_EQ(v.Name, "Ada Example");
  EXPECT_EQ(v.Company, "Company A");
  EXPECT_EQ(v.Error, "");
  EXPECT_EQ(v.Choices, (std::vector<customerAccountChoice>{{"0", "1 · Privat", false},
                                                           {"1", "2 · Company A", true}}));
  const std::string path = PreferencePath(gui_->runningCompanionShared()->packageRoot);
  EXPECT_EQ(Contents(path), R"({"kind":"company","id":"1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed"})");
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string opened = Contents(scratch_.path() + "/opened");
  EXPECT_EQ(std::count(opened.begin(), opened.end(), '\n'), 1) << opened;
  EXPECT_TRUE(opened.starts_with(issuer_.Issuer())) << opened;

  ASSERT_FALSE(gui_->customerAccountCommand("/account/logout", false, "", ""));
  product_->AwaitResumes(2);
  EXPECT_EQ(gui_->accountView().Status, "Nicht angemeldet");
  EXPECT_TRUE(gui_->accountView().SignedOut);
}

TEST_F(CompanionGUIAgainstIssuer, TheWindowsLoginActionSignsInAndShowsTheChoicesWithoutMarks) {
  InstallOpener(true);
  // The fake renderer asks for the sign-in once the account shows signed
  // out, and stops the window once it shows signed in.
  testkit::FakeConsentDialog dialog(scratch_.path() + "/dialog", QS_FAKE_CONSENT_DIALOG_PROGRAM);
  testkit::DialogAnnouncements announce(scratch_.path() + "/announce.sock");
  dialog.behaviour = {{"window_check", "true"},
                      {"announce", announce.Path()},
                      {"window_on1", R"(Bereit|{"kind":"login"})"}};
  ASSERT_FALSE(dialog.Write());
  auto verified = nativepackage::verifyProductNativePackage(dialog.tree.ManifestPath(),
                                                            dialog.tree.ManifestSHA256());
  ASSERT_TRUE(verified.has_value()) << verified.error().Message();
  guiProductView view;
  view.Status = "Bereit";
  product_->SetView(view);

  companionGUI::environment env = Environment(*verified);
  env.windowOutput = std::make_shared<customerConsoleOutput>();
  companionGUI window(std::move(env));
  // The window's end ends every wait for a renderer's line.
  std::future<base::Error> served = std::async(std::launch::async, [&] {
    base::Error err = window.serveNativeCustomer();
    announce.End();
    return err;
  });
  std::string line;
  for (;;) {
    line = announce.Await();
    ASSERT_FALSE(line.empty()) << "the window ended before it showed the signed-in account";
    if (line.find(R"("status":"Angemeldet")") != std::string::npos &&
        line.find(R"("busy":false)") != std::string::npos)
      break;
  }
  EXPECT_NE(line.find(R"("choices":[{"index":"0","label":"Privat","selected":false},)"
                      R"({"index":"1","label":"Company A","selected":true}])"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(R"("signed_in":true)"), std::string::npos) << line;
  window.closeStop();
  EXPECT_FALSE(served.get());
}

TEST_F(CompanionGUIAgainstIssuer, ACancelledSignInShowsTheGenericTextAndStaysParked) {
  InstallOpener(false);
  const std::string fifo = scratch_.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  gui_->beginCustomerWork(base::Context::Background());
  ASSERT_FALSE(gui_->openCustomer(base::Context::Background()));
  ASSERT_FALSE(gui_->customerAccountCommand("/account/login", false, "", ""));
  // The browser was opened; nobody follows the page, so the sign-in waits
  // for its callback.
  EXPECT_EQ(Contents(fifo), "opened\n");
  ASSERT_FALSE(gui_->customerAccountCommand("/account/cancel", false, "", ""));
  EXPECT_FALSE(gui_->close());
  const customerAccountView v = gui_->accountView();
  EXPECT_EQ(v.Status, "Kontostatus nicht bestätigt");
  EXPECT_EQ(v.Error, kAccountGenericError);
  EXPECT_TRUE(product_->Parked());
}

TEST_F(CompanionGUIAgainstIssuer, CancelIsAcceptedWhileTheBrowserOpenerHangs) {
  InstallOpener(false, /*hang=*/true);
  const std::string fifo = scratch_.path() + "/fifo";
  const std::string release = scratch_.path() + "/release";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  gui_->beginCustomerWork(base::Context::Background());
  ASSERT_FALSE(gui_->openCustomer(base::Context::Background()));
  ASSERT_FALSE(gui_->customerAccountCommand("/account/login", false, "", ""));
  // The opener runs and does not return: the window stays usable.
  EXPECT_EQ(Contents(fifo), "opened\n");
  ASSERT_FALSE(gui_->customerAccountCommand("/account/cancel", false, "", ""));
  EXPECT_TRUE(product_->Parked());
  // The opener was started detached: the cancelled sign-in and the window's
  // close end while it still hangs.
  EXPECT_FALSE(gui_->close());
  const customerAccountView v = gui_->accountView();
  EXPECT_EQ(v.Status, "Kontostatus nicht bestätigt");
  EXPECT_EQ(v.Error, kAccountGenericError);
  EXPECT_TRUE(product_->Parked());
  // Let the opener exit (opening blocks until it reads, closing ends it).
  const int fd = ::open(release.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::close(fd);
}

}  // namespace
}  // namespace companiongui
