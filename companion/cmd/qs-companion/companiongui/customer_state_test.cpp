// The customer state: the start-up preference file and its crash safety, the
// persistent state root, the vault passphrase in the protected record store
// (key-file backend here; the desktop Secret Service under
// scripts/with-keyring.sh) and the session identity's directory.
#include "companion/cmd/qs-companion/companiongui/customer_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "companion/accountnative/errors.h"
#include "companion/accountnative/protected_store.h"
#include "companion/accountnative/store_testing.h"
#include "companion/cmd/qs-companion/commandbase/local_companion.h"
#include "companion/cmd/qs-companion/companiongui/customer_startup_state.h"
#include "companion/cmd/qs-companion/productconsole/local_consent_testing.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/killed_child.h"

namespace companiongui {
namespace {

namespace fs = std::filesystem;

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Plant(const std::string& path, std::string_view content, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class CustomerStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    dir_ = scratch_.path() + "/pref";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  }
  std::string File() const { return dir_ + "/startup-preference.json"; }

  platform::ScratchDir scratch_;
  std::string dir_;
};

TEST_F(CustomerStateTest, AMissingPreferenceMeansTheSessionIdentity) {
  EXPECT_EQ(ASSERT_VALUE(readCustomerStartupPreference(dir_)), false);
  Plant(File(), kPersistentPreference);
  EXPECT_EQ(ASSERT_VALUE(readCustomerStartupPreference(dir_)), true);
  ASSERT_EQ(kPersistentPreference.size(), 29u);
  ASSERT_EQ(kSessionPreference.size(), 30u);
}

TEST_F(CustomerStateTest, OnlyTheTwoExactContentsAreAPreference) {
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
  };
  const Case cases[] = {
      {"no final line feed", "{\"persistent_identity\":true}", 0600},
      {"a blank", "{\"persistent_identity\": true}\n", 0600},
      {"CRLF", "{\"persistent_identity\":true}\r\n", 0600},
      {"two line feeds", "{\"persistent_identity\":false}\n\n", 0600},
      {"empty", "", 0600},
      {"over the bound", std::string(129, ' '), 0600},
      {"readable by others", std::string(kPersistentPreference), 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(File());
    Plant(File(), c.content, c.mode);
    EXPECT_RESULT_ERROR(readCustomerStartupPreference(dir_), ErrCustomerPreference);
    // A damaged preference blocks a write too and is left as it was.
    EXPECT_ERROR(writeCustomerStartupPreference(dir_, true), ErrCustomerPreference);
    EXPECT_EQ(Contents(File()), c.content);
  }
  fs::remove(File());
  fs::create_symlink("/etc/hostname", File());
  EXPECT_RESULT_ERROR(readCustomerStartupPreference(dir_), ErrCustomerPreference);
}

TEST_F(CustomerStateTest, AWriteReplacesTheFileAndLeavesNoStagingName) {
  ASSERT_FALSE(writeCustomerStartupPreference(dir_, true));
  EXPECT_EQ(Contents(File()), kPersistentPreference);
  EXPECT_EQ(ModeOf(File()), 0600u);
  ASSERT_FALSE(writeCustomerStartupPreference(dir_, false));
  EXPECT_EQ(Contents(File()), kSessionPreference);
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"startup-preference.json"});
  EXPECT_EQ(ModeOf(dir_), 0700u);
}

TEST_F(CustomerStateTest, APreferenceDirectoryOpenToOthersIsRefused) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  EXPECT_RESULT_ERROR(readCustomerStartupPreference(dir_), ErrCustomerPreference);
  EXPECT_ERROR(writeCustomerStartupPreference(dir_, true), ErrCustomerPreference);
}

#if defined(QS_CAN_KILL_AT_RENAME)
constexpr const char* kKillVariable = "QS_CUSTOMER_PREFERENCE_KILL";

// The child half of the crash test: "<directory>:<before|after>".
TEST(CustomerStateCrashChild, WritesThePreference) {
  const char* spec = std::getenv(kKillVariable);
  if (spec == nullptr) GTEST_SKIP() << "run by KilledWritesLeaveOldOrNewBytes";
  std::string s(spec);
  const std::size_t colon = s.rfind(':');
  const std::string dir = s.substr(0, colon);
  const bool after = s.substr(colon + 1) == "after";
  ASSERT_TRUE(
      testkit::KillAtRename(after ? testkit::RenameKill::kAfter : testkit::RenameKill::kBefore));
  (void)writeCustomerStartupPreference(dir, true);
  FAIL() << "the write should have ended the process";
}

TEST_F(CustomerStateTest, KilledWritesLeaveOldOrNewBytes) {
  ASSERT_FALSE(writeCustomerStartupPreference(dir_, false));
  for (const char* point : {"before", "after"}) {
    SCOPED_TRACE(point);
    ASSERT_FALSE(writeCustomerStartupPreference(dir_, false));
    ASSERT_TRUE(testkit::RunTestKilledInChild("CustomerStateCrashChild.WritesThePreference",
                                              kKillVariable, dir_ + ":" + point));
    const std::string got = Contents(File());
    EXPECT_EQ(got,
              std::string_view(point) == "before" ? kSessionPreference : kPersistentPreference);
    EXPECT_EQ(ASSERT_VALUE(readCustomerStartupPreference(dir_)), got == kPersistentPreference);
    // The staging file a crash left behind blocks nothing.
    ASSERT_FALSE(writeCustomerStartupPreference(dir_, false));
    EXPECT_EQ(Contents(File()), kSessionPreference);
  }
}
#endif

#if defined(QS_CAN_KILL_AT_FILE_CALL)
constexpr const char* kFileCallKillVariable = "QS_CUSTOMER_PREFERENCE_FILE_CALL_KILL";

// The child half: "<directory>:<n>"; dies before the n-th file call of the
// write, or exits with 0 when the write succeeded before it.
TEST(CustomerStateCrashChild, WritesThePreferenceUntilAFileCall) {
  const char* spec = std::getenv(kFileCallKillVariable);
  if (spec == nullptr) GTEST_SKIP() << "run by KilledAtAnyFileCallLeavesOldOrNewBytes";
  std::string s(spec);
  const std::size_t colon = s.rfind(':');
  const std::string dir = s.substr(0, colon);
  ASSERT_TRUE(testkit::KillAtFileCall(std::stol(s.substr(colon + 1))));
  const bool written = !writeCustomerStartupPreference(dir, true);
  ::_exit(written ? 0 : 3);
}

TEST_F(CustomerStateTest, KilledAtAnyFileCallLeavesOldOrNewBytes) {
  long kills = 0;
  for (long n = 1; n < 1000; ++n) {
    SCOPED_TRACE(n);
    ASSERT_FALSE(writeCustomerStartupPreference(dir_, false));
    auto end = testkit::RunTestInChild("CustomerStateCrashChild.WritesThePreferenceUntilAFileCall",
                                       kFileCallKillVariable, dir_ + ":" + std::to_string(n));
    ASSERT_TRUE(end.has_value());
    const std::string got = Contents(File());
    if (!end->killed) {
      ASSERT_EQ(end->exitCode, 0) << end->status;
      EXPECT_EQ(got, kPersistentPreference);
      break;
    }
    ++kills;
    EXPECT_TRUE(got == kSessionPreference || got == kPersistentPreference) << got;
    EXPECT_EQ(ASSERT_VALUE(readCustomerStartupPreference(dir_)), got == kPersistentPreference);
    ASSERT_FALSE(writeCustomerStartupPreference(dir_, true));
    EXPECT_EQ(Contents(File()), kPersistentPreference);
  }
  // The write makes several file calls (staging file, data, flush, rename,
  // directory flush, removal).
  EXPECT_GE(kills, 4);
}
#endif

class CustomerStateRootTest : public CustomerStateTest {
 protected:
  std::string Root() const { return scratch_.path() + "/pkg"; }
  void MakeRoot(mode_t mode = 0700) {
    ASSERT_EQ(::mkdir(Root().c_str(), mode), 0);
    ::chmod(Root().c_str(), mode);
  }
};

TEST_F(CustomerStateRootTest, APackageWithoutDataGetsItsOwnStateDirectory) {
  MakeRoot(0755);
  EXPECT_EQ(ASSERT_VALUE(customerStateRoot(Root() + "/./")), Root() + "/.telvora-companion-state");
  EXPECT_EQ(ModeOf(Root() + "/.telvora-companion-state"), 0700u);
  // Found again as it is.
  EXPECT_EQ(ASSERT_VALUE(customerStateRoot(Root())), Root() + "/.telvora-companion-state");
}

TEST_F(CustomerStateRootTest, APackageWithDataIsItsOwnStateRoot) {
  MakeRoot();
  ASSERT_EQ(::mkdir((Root() + "/data").c_str(), 0700), 0);
  EXPECT_EQ(ASSERT_VALUE(customerStateRoot(Root())), Root());
  EXPECT_FALSE(fs::exists(Root() + "/.telvora-companion-state"));
}

TEST_F(CustomerStateRootTest, RefusedRoots) {
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const std::string root = Root();
  const Case cases[] = {
      {"missing", [] {}},
      {"a file", [&] { Plant(root, "x"); }},
      {"a link to a directory",
       [&] {
         ASSERT_EQ(::mkdir((root + "-real").c_str(), 0700), 0);
         fs::create_symlink(root + "-real", root);
       }},
      {"data and a state directory",
       [&] {
         MakeRoot();
         ASSERT_EQ(::mkdir((root + "/data").c_str(), 0700), 0);
         ASSERT_EQ(::mkdir((root + "/.telvora-companion-state").c_str(), 0700), 0);
       }},
      {"data open to others",
       [&] {
         MakeRoot();
         ASSERT_EQ(::mkdir((root + "/data").c_str(), 0700), 0);
         ::chmod((root + "/data").c_str(), 0755);
       }},
      {"data with a root open to others",
       [&] {
         MakeRoot(0755);
         ASSERT_EQ(::mkdir((root + "/data").c_str(), 0700), 0);
       }},
      {"data a link",
       [&] {
         MakeRoot();
         ASSERT_EQ(::mkdir((root + "-data").c_str(), 0700), 0);
         fs::create_symlink(root + "-data", root + "/data");
       }},
      {"a state entry that is a file",
       [&] {
         MakeRoot();
         Plant(root + "/.telvora-companion-state", "x");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::remove_all(root + "-real");
    fs::remove_all(root + "-data");
    c.plant();
    EXPECT_RESULT_ERROR(customerStateRoot(root), ErrCustomerProtectedStore);
  }
  EXPECT_RESULT_ERROR(customerStateRoot("/"), ErrCustomerProtectedStore);
  EXPECT_RESULT_ERROR(customerStateRoot("/tmp/.."), ErrCustomerProtectedStore);
}

// The passphrase record over the protected store this process's settings
// select: a key file, or the private Secret Service of with-keyring.sh.
class CustomerVaultSecretTest : public ::testing::TestWithParam<accountnative::testing::Backend> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    ::setenv("XDG_DATA_HOME", (scratch_.path() + "/data").c_str(), 1);
    if (GetParam() == accountnative::testing::Backend::kSecretService) {
      if (auto why = accountnative::testing::SecretServiceUnusable()) GTEST_SKIP() << *why;
      ::unsetenv(accountnative::kKeyFileVariable);
    } else {
      ASSERT_EQ(::mkdir((scratch_.path() + "/keys").c_str(), 0700), 0);
      ::setenv(accountnative::kKeyFileVariable, (scratch_.path() + "/keys/wrapping.key").c_str(),
               1);
    }
  }
  void TearDown() override {
    ::unsetenv(accountnative::kKeyFileVariable);
    ::unsetenv("XDG_DATA_HOME");
  }
  std::unique_ptr<accountnative::CredentialStore> Record(std::string_view realm) {
    auto record = customerVaultRecord(realm);
    if (!record) ADD_FAILURE() << record.error();
    return record ? std::move(*record) : nullptr;
  }
  static std::string Text(const base::SecretBytes& s) {
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
  }
  static base::ByteView View(std::string_view s) {
    return base::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }

  platform::ScratchDir scratch_;
};

TEST_P(CustomerVaultSecretTest, AFirstStartMakesOnePassphrasePerRealm) {
  auto record = Record("example.org");
  const std::string first =
      Text(ASSERT_VALUE(customerVaultSecret(record.get(), false, &base::SystemRandom())));
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Later starts, with the vault now there, read the same record.
  EXPECT_EQ(Text(ASSERT_VALUE(
                customerVaultSecret(Record("example.org").get(), true, &base::SystemRandom()))),
            first);
  EXPECT_NE(Text(ASSERT_VALUE(
                customerVaultSecret(Record("other.example").get(), false, &base::SystemRandom()))),
            first);
}

TEST_P(CustomerVaultSecretTest, AVaultWithoutItsRecordFailsAndCreatesNothing) {
  auto record = Record("example.org");
  EXPECT_RESULT_ERROR(customerVaultSecret(record.get(), true, &base::SystemRandom()),
                      ErrCustomerProtectedStore);
  EXPECT_RESULT_ERROR(record->Load(), accountnative::ErrNoCredentialsStored);
  EXPECT_RESULT_ERROR(customerVaultSecret(nullptr, false, &base::SystemRandom()),
                      ErrCustomerProtectedStore);
  EXPECT_RESULT_ERROR(customerVaultSecret(record.get(), false, nullptr), ErrCustomerProtectedStore);
}

TEST_P(CustomerVaultSecretTest, ARecordOfAnotherFormIsRefused) {
  const std::string good(64, 'a');
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(65, 'a'), "A" + std::string(63, 'a'),
        std::string(63, 'a') + "g", std::string(63, 'a') + "\n"}) {
    SCOPED_TRACE(bad);
    auto record = Record("example.org");
    ASSERT_FALSE(record->Save(View(bad)));
    EXPECT_RESULT_ERROR(customerVaultSecret(record.get(), false, &base::SystemRandom()),
                        ErrCustomerProtectedStore);
    EXPECT_RESULT_ERROR(customerVaultSecret(record.get(), true, &base::SystemRandom()),
                        ErrCustomerProtectedStore);
  }
  auto record = Record("example.org");
  ASSERT_FALSE(record->Save(View(good)));
  EXPECT_EQ(Text(ASSERT_VALUE(customerVaultSecret(record.get(), true, &base::SystemRandom()))),
            good);
}

TEST_P(CustomerVaultSecretTest, ThePersistentIdentityOpensWithItsRecordAndNeverWithoutIt) {
  productconsole::testing::ConsentPackage package(false);
  ASSERT_FALSE(package.Write());
  const auto verified = ASSERT_VALUE(package.Verified());
  ASSERT_FALSE(verified.productRealm.empty());
  const std::string root = scratch_.path() + "/pkg";
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  const std::string stateRoot = ASSERT_VALUE(customerStateRoot(root));

  auto first = ASSERT_VALUE(openCustomerLocalCompanionWithSecurityRelay(stateRoot, "", verified));
  EXPECT_EQ(first->identity.Realm.text(), verified.productRealm);
  const auto identity = first->identity;
  ASSERT_FALSE(first->Close());
  auto second = ASSERT_VALUE(openCustomerLocalCompanionWithSecurityRelay(stateRoot, "", verified));
  EXPECT_EQ(second->identity.Fingerprint, identity.Fingerprint);
  ASSERT_FALSE(second->Close());

  // Without its record the existing vault is not opened, and no new record
  // (a new passphrase) is made for it.
  ASSERT_FALSE(Record(verified.productRealm)->Delete());
  EXPECT_RESULT_ERROR(openCustomerLocalCompanionWithSecurityRelay(stateRoot, "", verified),
                      ErrCustomerProtectedStore);
  EXPECT_RESULT_ERROR(Record(verified.productRealm)->Load(), accountnative::ErrNoCredentialsStored);

  // Another realm than the verified package's is refused.
  auto other = verified;
  other.productRealm = "other.example";
  EXPECT_RESULT_ERROR(openCustomerLocalCompanionWithSecurityRelay(stateRoot, "", other),
                      ErrCustomerProtectedStore);
}

// A record store whose every load fails with one error.
class FailingRecord final : public accountnative::CredentialStore {
 public:
  explicit FailingRecord(base::Error err) : err_(std::move(err)) {}
  base::Error Delete() override { return err_; }
  base::Result<base::SecretBytes> Load() override { return base::Fail(err_); }
  base::Error Save(base::ByteView) override { return err_; }

 private:
  base::Error err_;
};

TEST(CustomerVaultSecret, TheStoresLockedAndCancelledRefusalsStayRecognisable) {
  for (const base::Error& kept :
       {accountnative::ErrCredentialStoreLocked, accountnative::ErrCredentialStoreCancelled}) {
    FailingRecord record(kept);
    EXPECT_RESULT_ERROR(customerVaultSecret(&record, false, &base::SystemRandom()), kept);
  }
  for (const base::Error& other :
       {accountnative::ErrCredentialStoreUnavailable, accountnative::ErrCredentialStoreDeadline,
        base::Error::Fixed("protected record corrupt")}) {
    FailingRecord record(other);
    EXPECT_RESULT_ERROR(customerVaultSecret(&record, false, &base::SystemRandom()),
                        ErrCustomerProtectedStore);
  }
}

TEST(CustomerVaultAccountName, IsThePrefixAndTheRealmDigest) {
  // printf %s example.org | sha256sum
  EXPECT_EQ(customerVaultAccountName("example.org"),
            "com.telvora.companion.vault.v1::"
            "bfabc37432958b063360d3ad6461c9c4735ae7f8edd46592a5e0f01452b2e4b5");
}

INSTANTIATE_TEST_SUITE_P(Backends, CustomerVaultSecretTest,
                         ::testing::Values(accountnative::testing::Backend::kKeyFile,
                                           accountnative::testing::Backend::kSecretService),
                         [](const auto& info) {
                           return accountnative::testing::BackendName(info.param);
                         });

class CustomerSessionStateTest : public CustomerStateTest {
 protected:
  std::string Sessions() const { return dir_ + "/session-state"; }
};

TEST_F(CustomerSessionStateTest, ASessionIdentityLivesForOneRun) {
  auto state =
      ASSERT_VALUE(newCustomerSessionState(Sessions(), "example.org", "", &base::SystemRandom()));
  const std::string name = fs::path(state->root).filename();
  ASSERT_EQ(name.size(), 8u + 32u);
  EXPECT_EQ(name.substr(0, 8), "session-");
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 8), std::string::npos);
  EXPECT_EQ(fs::path(state->root).parent_path(), Sessions());
  EXPECT_EQ(ModeOf(state->root), 0700u);
  EXPECT_EQ(state->running->identity.Realm.text(), "example.org");
  EXPECT_FALSE(state->Close());
  EXPECT_FALSE(fs::exists(state->root));
  EXPECT_FALSE(state->Close());
}

TEST_F(CustomerSessionStateTest, AReplacedDirectoryIsNotRemoved) {
  auto state =
      ASSERT_VALUE(newCustomerSessionState(Sessions(), "example.org", "", &base::SystemRandom()));
  ASSERT_FALSE(state->running->Close());
  state->running.reset();
  fs::rename(state->root, Sessions() + "/moved");
  ASSERT_EQ(::mkdir(state->root.c_str(), 0700), 0);
  Plant(state->root + "/keep", "x");
  EXPECT_TRUE(base::Is(state->Close(), ErrCustomerStore));
  EXPECT_TRUE(fs::exists(state->root + "/keep"));
  // A link put in its place is not followed either.
  fs::remove_all(state->root);
  fs::create_symlink(Sessions() + "/moved", state->root);
  customerSessionState again;
  again.root = state->root;
  again.created = state->created;
  EXPECT_ERROR(again.removeOwnedRoot(), ErrCustomerStore);
  EXPECT_TRUE(fs::exists(Sessions() + "/moved"));
}

TEST_F(CustomerSessionStateTest, RemovalFollowsNoLinkInside) {
  auto state =
      ASSERT_VALUE(newCustomerSessionState(Sessions(), "example.org", "", &base::SystemRandom()));
  const std::string outside = scratch_.path() + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  Plant(outside + "/precious", "x");
  fs::create_symlink(outside, state->root + "/link");
  EXPECT_FALSE(state->Close());
  EXPECT_FALSE(fs::exists(state->root));
  EXPECT_TRUE(fs::exists(outside + "/precious"));
}

TEST_F(CustomerSessionStateTest, WithoutARandomSourceNothingIsMade) {
  EXPECT_RESULT_ERROR(newCustomerSessionState(Sessions(), "example.org", "", nullptr),
                      ErrCustomerStore);
  EXPECT_FALSE(fs::exists(Sessions()));
}

}  // namespace
}  // namespace companiongui
