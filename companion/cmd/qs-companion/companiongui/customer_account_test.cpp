// The account panel's record over a scripted account client: the choice of
// the context and its remembered reference, the signed-in view, the context
// choice by index and token, the error texts, and the preference file's
// strict form and crash safety.
#include "companion/cmd/qs-companion/companiongui/customer_account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/hash.h"
#include "companion/accountnative/errors.h"
#include "companion/accountsignin/credentials.h"
#include "companion/cmd/qs-companion/companiongui/account_context_preference.h"
#include "companion/cmd/qs-companion/companiongui/customer_state.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/fake_customer_account_client.h"
#include "testkit/killed_child.h"

namespace companiongui {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCompanyA = "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed";
constexpr std::string_view kCompanyB = "6ec0bd7f-11c0-43da-975e-2a8ad9ebae0b";

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

customerAccountView StatusView(std::string status) {
  customerAccountView v;
  v.Status = std::move(status);
  return v;
}

class CustomerAccountTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    root_ = scratch_.path() + "/pkg";
    ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root_ + "/data").c_str(), 0700), 0);
    client_ = std::make_shared<testkit::FakeCustomerAccountClient>();
    client_->signedIn = true;
    account_ = std::make_unique<customerAccount>(client_, root_);
  }
  std::string PreferencePath() const {
    const auto digest = base::crypto::Sha256(base::AsBytes(client_->subject));
    return root_ + "/data/account-context-" + base::ToHex(digest) + ".json";
  }
  void Plant(std::string_view content, mode_t mode = 0600) {
    fs::remove(PreferencePath());
    std::ofstream(PreferencePath(), std::ios::binary) << content;
    ::chmod(PreferencePath().c_str(), mode);
  }
  static std::string Ref(std::string_view kind, std::string_view id) {
    return "{\"kind\":\"" + std::string(kind) + "\",\"id\":\"" + std::string(id) + "\"}";
  }
  void AddCompanyB() {
    client_->contexts.push_back({"company", std::string(kCompanyB), "Company B", false, 7});
  }

  platform::ScratchDir scratch_;
  std::string root_;
  std::shared_ptr<testkit::FakeCustomerAccountClient> client_;
  std::unique_ptr<customerAccount> account_;
};

TEST_F(CustomerAccountTest, TwoContextsWithoutAPreferenceChooseTheSecondAndRememberIt) {
  ASSERT_FALSE(account_->refresh(base::Context::Background()));
  const customerAccountView v = account_->View();
  EXPECT_EQ(v.Status, "Angemeldet");
  EXPECT_TRUE(v.SignedIn);
  EXPECT_FALSE(v.SignedOut || v.Busy || v.Cancelable);
  EXPECT_EQ(v.Name, "Ada Example");
  EXPECT_EQ(v.Company, "Company A");
  EXPECT_EQ(v.Error, "");
  EXPECT_EQ(v.Token.size(), 32u);
  EXPECT_EQ(v.Choices, (std::vector<customerAccountChoice>{{"0", "1 · Privat", false},
                                                           {"1", "2 · Company A", true}}));
  EXPECT_EQ(Contents(PreferencePath()), Ref("company", kCompanyA));
  struct stat st{};
  ASSERT_EQ(::lstat(PreferencePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(client_->Selected()->choice.ID, kCompanyA);
}

TEST_F(CustomerAccountTest, ThreeContextsWithoutAPreferenceChooseThePrivateOne) {
  AddCompanyB();
  ASSERT_FALSE(account_->refresh(base::Context::Background()));
  EXPECT_EQ(client_->Selected()->choice.Kind, "private");
  EXPECT_EQ(account_->View().Company, "");
  EXPECT_EQ(Contents(PreferencePath()), Ref("private", client_->subject));
}

TEST_F(CustomerAccountTest, ASavedContextIsChosenAndOneNoLongerOfferedIsReplacedByTheFirst) {
  AddCompanyB();
  Plant(Ref("company", kCompanyB));
  ASSERT_FALSE(account_->refresh(base::Context::Background()));
  EXPECT_EQ(client_->Selected()->choice.ID, kCompanyB);
  EXPECT_EQ(account_->View().Choices[2].Selected, true);

  Plant(Ref("company", "00000000-0000-4000-8000-000000000000"));
  ASSERT_FALSE(account_->refresh(base::Context::Background()));
  EXPECT_EQ(client_->Selected()->choice.Kind, "private");
  EXPECT_EQ(Contents(PreferencePath()), Ref("private", client_->subject));
}

TEST_F(CustomerAccountTest, AMalformedPreferenceFailsEveryRefreshAndIsKept) {
  const std::string good = Ref("company", kCompanyA);
  struct Case {
    const char* name;
    std::string content;
    mode_t mode = 0600;
  };
  const Case cases[] = {
      {"an extra member", R"({"kind":"company","id":")" + std::string(kCompanyA) + R"(","x":"y"})"},
      {"a repeated member",
       R"({"kind":"company","kind":"company","id":")" + std::string(kCompanyA) + "\"}"},
      {"one member", R"({"kind":"company"})"},
      {"upper-case hex", Ref("company", "1B9D6BCD-BBFD-4B2D-9B5D-AB8DFBBD4BED")},
      {"trailing data", good + "x"},
      {"a trailing object", good + "{}"},
      {"another kind", Ref("team", kCompanyA)},
      {"an id without hyphens", Ref("company", "1b9d6bcdbbfd4b2d9b5dab8dfbbd4bed0000")},
      {"a number", R"({"kind":"company","id":1})"},
      {"an array", "[" + good + "]"},
      {"invalid UTF-8",
       R"({"kind":"company","id":")" + std::string(kCompanyA) + "\",\"\xff\":\"\"}"},
      {"1025 bytes", good + std::string(1025 - good.size(), ' ')},
      {"readable by others", good, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plant(c.content, c.mode);
    const base::Error err = account_->refresh(base::Context::Background());
    EXPECT_ERROR(err, accountnative::ErrServiceUnavailable);
    account_->failed(err);
    const customerAccountView v = account_->View();
    EXPECT_EQ(v.Status, "Kontostatus nicht bestätigt");
    EXPECT_EQ(v.Error, kAccountGenericError);
    EXPECT_FALSE(v.SignedIn || v.SignedOut || v.Busy);
    EXPECT_TRUE(v.Choices.empty() && v.Token.empty());
    EXPECT_EQ(Contents(PreferencePath()), c.content);
  }
  // White space between the tokens is JSON and still the same two members.
  Plant(" {\"id\" : \"" + std::string(kCompanyA) + "\", \"kind\":\"company\"} ");
  EXPECT_FALSE(account_->refresh(base::Context::Background()));
}

TEST_F(CustomerAccountTest, AChoiceNeedsItsOwnTokenAndACanonicalIndex) {
  AddCompanyB();
  ASSERT_FALSE(account_->refresh(base::Context::Background()));
  const std::string first = account_->View().Token;
  for (const char* index : {"01", "+1", " 1", "1 ", "3", "-1", "", "1.0", "18446744073709551617"}) {
    SCOPED_TRACE(index);
    EXPECT_ERROR(account_->selectContext(base::Context::Background(), first, index),
                 accountnative::ErrContextChanged);
  }
  EXPECT_ERROR(account_->selectContext(base::Context::Background(), "", "1"),
               accountnative::ErrContextChanged);
  EXPECT_EQ(client_->Selected()->choice.Kind, "private");

  ASSERT_FALSE(account_->selectContext(base::Context::Background(), first, "1"));
  EXPECT_EQ(client_->Selected()->choice.ID, kCompanyA);
  const customerAccountView v = account_->View();
  EXPECT_NE(v.Token, first);
  EXPECT_TRUE(v.Choices[1].Selected);
  EXPECT_FALSE(v.Choices[0].Selected);
  EXPECT_EQ(Contents(PreferencePath()), Ref("company", kCompanyA));
  // The earlier list's token no longer chooses.
  EXPECT_ERROR(account_->selectContext(base::Context::Background(), first, "2"),
               accountnative::ErrContextChanged);
  EXPECT_EQ(client_->Selected()->choice.ID, kCompanyA);
  // Nor does any token once the view failed.
  account_->failed(accountnative::ErrServiceUnavailable);
  EXPECT_ERROR(account_->selectContext(base::Context::Background(), v.Token, "0"),
               accountnative::ErrContextChanged);
}

TEST_F(CustomerAccountTest, AFailingProfileStillShowsTheSignedInView) {
  client_->profileError = accountnative::ErrServiceUnavailable;
  ASSERT_FALSE(account_->refresh(base::Context::Background()));
  const customerAccountView v = account_->View();
  EXPECT_EQ(v.Status, "Angemeldet");
  EXPECT_TRUE(v.SignedIn);
  EXPECT_EQ(v.Error, kAccountProfileUnavailable);
  EXPECT_EQ(v.Name, "");
  EXPECT_EQ(v.Company, "");
  EXPECT_EQ(v.Choices.size(), 2u);
}

TEST_F(CustomerAccountTest, TheFixedViews) {
  EXPECT_EQ(customerAccountViewOf(nullptr), StatusView("Kontostatus wird geprüft …"));
  account_->pending();
  customerAccountView pending = StatusView("Kontovorgang läuft …");
  pending.Busy = true;
  EXPECT_EQ(account_->View(), pending);
  client_->signedIn = false;
  ASSERT_FALSE(account_->refresh(base::Context::Background()));
  customerAccountView out = StatusView("Nicht angemeldet");
  out.SignedOut = true;
  EXPECT_EQ(account_->View(), out);
}

TEST(CustomerAccountError, MapsInOrder) {
  struct Case {
    base::Error err;
    std::string text;
  };
  const Case cases[] = {
      {ErrCustomerProtectedStore, std::string(ErrCustomerProtectedStore.OwnText())},
      {base::Join({ErrCustomerStore, accountnative::ErrCredentialStoreLocked}),
       std::string(ErrCustomerStore.OwnText())},
      {base::Wrap(ErrCustomerPreference, "wrapped"), std::string(ErrCustomerPreference.OwnText())},
      {accountnative::ErrCredentialStoreLocked,
       "Der geschützte System-Speicher ist gesperrt. Bitte im Betriebssystem entsperren und erneut "
       "prüfen."},
      {accountnative::ErrCredentialStoreCancelled,
       "Der Kontovorgang wurde abgebrochen. Es wurde keine neue Verbindung freigegeben."},
      {base::ErrCanceled,
       "Der Kontovorgang wurde abgebrochen. Es wurde keine neue Verbindung freigegeben."},
      {accountnative::ErrTimeUnavailable,
       "Die geprüfte Serverzeit ist momentan nicht verfügbar. Bitte erneut versuchen."},
      {accountsignin::ErrRenewalUncertain,
       "Die gespeicherte Anmeldung konnte nicht sicher erneuert werden. Bitte erneut anmelden."},
      {accountnative::ErrServiceUnavailable, std::string(kAccountGenericError)},
      {accountnative::ErrContextChanged, std::string(kAccountGenericError)},
  };
  for (const Case& c : cases) EXPECT_EQ(customerAccountError(c.err), c.text) << c.err;
}

TEST_F(CustomerAccountTest, ThePreferencePathNeedsACleanRootADataDirectoryAndAPlainSubject) {
  EXPECT_EQ(
      ASSERT_VALUE(customerContextPreferencePath(root_, "a")),
      root_ +
          "/data/"
          "account-context-ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb.json");
  for (const auto& [root, subject] : std::vector<std::pair<std::string, std::string>>{
           {"pkg", "a"},
           {root_ + "/", "a"},
           {root_ + "/../pkg", "a"},
           {root_, ""},
           {root_, std::string(1025, 'a')},
           {root_, "a\nb"},
           {root_, "a\x7f"},
           {root_, "a\xc2\x85"},
           {root_, "\xff"},
           {scratch_.path() + "/missing", "a"},
       }) {
    SCOPED_TRACE(root + " " + subject);
    EXPECT_RESULT_ERROR(customerContextPreferencePath(root, subject), ErrAccountContextPreference);
  }
  EXPECT_TRUE(customerContextPreferencePath(root_, std::string(1024, 'a')).has_value());
  fs::remove(root_ + "/data");
  EXPECT_RESULT_ERROR(customerContextPreferencePath(root_, "a"), ErrAccountContextPreference);
  fs::create_directory_symlink(scratch_.path(), root_ + "/data");
  EXPECT_RESULT_ERROR(customerContextPreferencePath(root_, "a"), ErrAccountContextPreference);
}

TEST_F(CustomerAccountTest, AWriteRefusesABadReferenceAndAFileThatDoesNotReadBack) {
  EXPECT_ERROR(
      writeCustomerContextPreference(root_, "a", "company", "1B9D6BCD-BBFD-4B2D-9B5D-AB8DFBBD4BED"),
      ErrAccountContextPreference);
  EXPECT_ERROR(writeCustomerContextPreference(root_, "a", "other", kCompanyA),
               ErrAccountContextPreference);
  const std::string path = ASSERT_VALUE(customerContextPreferencePath(root_, "a"));
  std::ofstream(path) << "x";
  ::chmod(path.c_str(), 0644);
  EXPECT_ERROR(writeCustomerContextPreference(root_, "a", "company", kCompanyA),
               ErrAccountContextPreference);
  EXPECT_EQ(Contents(path), "x");
  ::chmod(path.c_str(), 0600);
  ASSERT_FALSE(writeCustomerContextPreference(root_, "a", "company", kCompanyA));
  EXPECT_EQ(Contents(path), Ref("company", kCompanyA));
  EXPECT_EQ(fs::path(path).parent_path(), root_ + "/data");
  int files = 0;
  for (const auto& e : fs::directory_iterator(root_ + "/data"))
    files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1) << "no staging file is left";
}

#if defined(QS_CAN_KILL_AT_RENAME)
constexpr const char* kKillVariable = "QS_ACCOUNT_CONTEXT_KILL";

TEST(CustomerAccountCrashChild, WritesTheContextPreference) {
  const char* spec = std::getenv(kKillVariable);
  if (spec == nullptr) GTEST_SKIP() << "run by KilledWritesLeaveOldOrNewBytes";
  std::string s(spec);
  const std::size_t colon = s.rfind(':');
  ASSERT_TRUE(testkit::KillAtRename(s.substr(colon + 1) == "after" ? testkit::RenameKill::kAfter
                                                                   : testkit::RenameKill::kBefore));
  (void)writeCustomerContextPreference(s.substr(0, colon), "a", "company", kCompanyB);
  FAIL() << "the write should have ended the process";
}

TEST_F(CustomerAccountTest, KilledWritesLeaveOldOrNewBytes) {
  const std::string path = ASSERT_VALUE(customerContextPreferencePath(root_, "a"));
  for (const char* point : {"before", "after"}) {
    SCOPED_TRACE(point);
    ASSERT_FALSE(writeCustomerContextPreference(root_, "a", "company", kCompanyA));
    ASSERT_TRUE(
        testkit::RunTestKilledInChild("CustomerAccountCrashChild.WritesTheContextPreference",
                                      kKillVariable, root_ + ":" + point));
    EXPECT_EQ(Contents(path),
              Ref("company", std::string_view(point) == "before" ? kCompanyA : kCompanyB));
    EXPECT_TRUE(ASSERT_VALUE(readCustomerContextPreference(root_, "a")).has_value());
    ASSERT_FALSE(writeCustomerContextPreference(root_, "a", "private",
                                                "0f8fad5b-d9cb-469f-a165-70867728950e"));
    EXPECT_EQ(ASSERT_VALUE(readCustomerContextPreference(root_, "a"))->kind, "private");
  }
}
#endif

#if defined(QS_CAN_KILL_AT_FILE_CALL)
constexpr const char* kFileCallKillVariable = "QS_ACCOUNT_CONTEXT_FILE_CALL_KILL";

// The child half: "<root>:<n>"; dies before the n-th file call of the write,
// or exits with 0 when the write succeeded before it.
TEST(CustomerAccountCrashChild, WritesTheContextPreferenceUntilAFileCall) {
  const char* spec = std::getenv(kFileCallKillVariable);
  if (spec == nullptr) GTEST_SKIP() << "run by KilledAtAnyFileCallLeavesOldOrNewBytes";
  std::string s(spec);
  const std::size_t colon = s.rfind(':');
  ASSERT_TRUE(testkit::KillAtFileCall(std::stol(s.substr(colon + 1))));
  const bool written =
      !writeCustomerContextPreference(s.substr(0, colon), "a", "company", kCompanyB);
  ::_exit(written ? 0 : 3);
}

TEST_F(CustomerAccountTest, KilledAtAnyFileCallLeavesOldOrNewBytes) {
  const std::string path = ASSERT_VALUE(customerContextPreferencePath(root_, "a"));
  long kills = 0;
  for (long n = 1; n < 1000; ++n) {
    SCOPED_TRACE(n);
    ASSERT_FALSE(writeCustomerContextPreference(root_, "a", "company", kCompanyA));
    auto end = testkit::RunTestInChild(
        "CustomerAccountCrashChild.WritesTheContextPreferenceUntilAFileCall", kFileCallKillVariable,
        root_ + ":" + std::to_string(n));
    ASSERT_TRUE(end.has_value());
    const std::string got = Contents(path);
    if (!end->killed) {
      ASSERT_EQ(end->exitCode, 0) << end->status;
      EXPECT_EQ(got, Ref("company", kCompanyB));
      break;
    }
    ++kills;
    EXPECT_TRUE(got == Ref("company", kCompanyA) || got == Ref("company", kCompanyB)) << got;
    EXPECT_TRUE(ASSERT_VALUE(readCustomerContextPreference(root_, "a")).has_value());
    ASSERT_FALSE(writeCustomerContextPreference(root_, "a", "private",
                                                "0f8fad5b-d9cb-469f-a165-70867728950e"));
    EXPECT_EQ(ASSERT_VALUE(readCustomerContextPreference(root_, "a"))->kind, "private");
  }
  EXPECT_GE(kills, 3);
}
#endif

}  // namespace
}  // namespace companiongui
