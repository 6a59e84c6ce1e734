#include "companion/accountnative/protected_store.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/ed25519.h"
#include "companion/accountnative/credential_account.h"
#include "companion/accountnative/errors.h"
#include "companion/accountnative/installation.h"
#include "companion/accountnative/store_testing.h"
#include "companion/internal/platform/files.h"
#include "companion/internal/platform/lock.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"

namespace accountnative {
namespace {

using testing::Backend;
using testing::Contents;
using testing::Exists;
using testing::InstallationRecord;
using testing::ModeOf;
using testing::PlantFile;

std::string AccountRecordName(std::string_view key) {
  return std::string(kAccountRecordPrefix) + ASSERT_VALUE(CredentialAccount(key));
}

class StoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    if (GetParam() == Backend::kSecretService) {
      if (auto why = testing::SecretServiceUnusable()) GTEST_SKIP() << *why;
    } else {
      ASSERT_EQ(::mkdir((scratch_ / "keys").c_str(), 0700), 0);
      settings_.keyFile = scratch_ / "keys/wrapping.key";
    }
    // The data folder does not exist yet: the first publication makes it.
    settings_.dataFolder = scratch_ / "data";
    io_ = NewProtectedRecords(settings_);
  }

  std::string StoreDir() const {
    return settings_.dataFolder + "/" + std::string(kStoreDirectoryName);
  }
  std::string RecordPath(std::string_view name) const {
    return StoreDir() + "/" + std::string(name) + std::string(kRecordSuffix);
  }
  std::unique_ptr<CredentialStore> Credentials(std::string_view key) {
    return ASSERT_VALUE(CredentialStoreFor(key, io_));
  }

  platform::ScratchDir scratch_;
  StoreSettings settings_;
  std::shared_ptr<ProtectedRecordIO> io_;
  base::Context ctx_ = base::Context::Background();
};

TEST_P(StoreTest, CredentialsSaveLoadAndDelete) {
  auto store = Credentials("account-key-1");
  EXPECT_TRUE(base::Is(testkit::ErrorOf(store->Load()), ErrNoCredentialsStored));
  EXPECT_FALSE(Exists(settings_.dataFolder));  // a read creates nothing

  ASSERT_FALSE(store->Save(base::AsBytes("refresh-token-1")));
  auto loaded = store->Load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(base::AsString(loaded->view()), "refresh-token-1");
  EXPECT_EQ(ModeOf(StoreDir()), 0700u);
  std::string file = RecordPath(AccountRecordName("account-key-1"));
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(Contents(file).find("refresh-token-1"), std::string::npos);  // sealed, never plain

  ASSERT_FALSE(store->Save(base::AsBytes("refresh-token-2")));
  EXPECT_EQ(base::AsString(ASSERT_VALUE(store->Load()).view()), "refresh-token-2");
  // Another account's store does not see it.
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(Credentials("account-key-2")->Load()), ErrNoCredentialsStored));

  ASSERT_FALSE(store->Delete());
  EXPECT_FALSE(Exists(file));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(store->Load()), ErrNoCredentialsStored));
  EXPECT_FALSE(store->Delete());  // absent counts as removed

  EXPECT_TRUE(base::Is(store->Save({}), ErrAuthenticationRejected));
  base::Bytes largest(kMaxCredentialSize, 0xA5);
  base::Bytes tooLarge(kMaxCredentialSize + 1, 0xA5);
  EXPECT_TRUE(base::Is(store->Save(tooLarge), ErrAuthenticationRejected));
  ASSERT_FALSE(store->Save(largest));
  EXPECT_EQ(base::ToBytes(ASSERT_VALUE(store->Load()).view()), largest);
}

TEST_P(StoreTest, ABlobOpensOnlyUnderItsOwnName) {
  auto alice = Credentials("alice");
  ASSERT_FALSE(alice->Save(base::AsBytes("alice's token")));
  auto blob = io_->Read(AccountRecordName("alice"));
  ASSERT_TRUE(blob) << blob.error();

  // Copy the file under Bob's record name, as another process might.
  ASSERT_TRUE(PlantFile(RecordPath(AccountRecordName("bob")), base::AsString(blob->view())));
  auto bob = Credentials("bob")->Load();
  EXPECT_TRUE(base::Is(testkit::ErrorOf(bob), ErrCredentialStoreUnavailable))
      << testkit::ErrorOf(bob);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(bob), ErrServiceUnavailable));
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(io_->Unprotect(ctx_, kInstallationRecordName, blob->view())),
               ErrStoreUnavailable));

  // Every byte counts.
  for (std::size_t index : {std::size_t{0}, std::size_t{5}, blob->size() - 1}) {
    base::Bytes altered = base::ToBytes(blob->view());
    altered[index] ^= 0x80;
    EXPECT_TRUE(
        base::Is(testkit::ErrorOf(io_->Unprotect(ctx_, AccountRecordName("alice"), altered)),
                 ErrStoreUnavailable))
        << index;
  }
  EXPECT_EQ(base::AsString(ASSERT_VALUE(alice->Load()).view()), "alice's token");
}

TEST_P(StoreTest, TheInstallationRecordIsNeverReplacedOrDeleted) {
  std::shared_ptr<InstallationProvider> provider = NewInstallationProvider(io_);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(provider->Load(ctx_)), ErrInstallationAbsent));
  auto signer = LoadOrCreateInstallation(ctx_, provider, base::SystemRandom());
  ASSERT_TRUE(signer) << signer.error();
  auto again = LoadOrCreateInstallation(ctx_, provider, base::SystemRandom());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)->PublicKey(), (*signer)->PublicKey());

  auto kept = provider->CreateIfAbsent(ctx_, InstallationRecord(3));
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_FALSE(*kept);
  auto blob = io_->Read(kInstallationRecordName);
  ASSERT_TRUE(blob);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(io_->Publish(kInstallationRecordName, blob->view(), true)),
                       ErrStoreUnavailable));
  EXPECT_TRUE(base::Is(io_->DeleteAccount(kInstallationRecordName), ErrStoreUnavailable));
  auto loaded = provider->Load(ctx_);
  ASSERT_TRUE(loaded);
  const base::Bytes key = (*signer)->PublicKey();
  EXPECT_TRUE(std::equal(key.begin(), key.end(), loaded->view().begin() + 40));

  EXPECT_TRUE(base::Is(testkit::ErrorOf(provider->CreateIfAbsent(ctx_, base::Bytes(72, 0))),
                       ErrInstallationUnavailable));
  auto [ended, cancel] = base::WithCancel(ctx_);
  cancel();
  EXPECT_TRUE(base::Is(testkit::ErrorOf(provider->Load(ended)), ErrInstallationUnavailable));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(provider->CreateIfAbsent(ended, InstallationRecord(4))),
                       ErrInstallationUnavailable));
}

TEST_P(StoreTest, MalformedRecordNamesAreRefusedByEveryOperation) {
  const std::string hex64(64, 'a');
  const std::string names[] = {
      "account-v1-" + hex64.substr(1),  // 63 digits
      "account-v1-" + hex64 + "a",      // 65 digits
      "account-v1-" + std::string(64, 'A'),
      "account-v1-" + std::string(63, 'a') + "g",
      "account-v2-" + hex64,
      "installation-ed25519-v2",
      "",
      "../account-v1-" + hex64,
  };
  for (const std::string& name : names) {
    EXPECT_TRUE(base::Is(testkit::ErrorOf(io_->Read(name)), ErrStoreUnavailable)) << name;
    EXPECT_TRUE(base::Is(testkit::ErrorOf(io_->Publish(name, base::AsBytes("x"), true)),
                         ErrStoreUnavailable))
        << name;
    EXPECT_TRUE(base::Is(io_->DeleteAccount(name), ErrStoreUnavailable)) << name;
    EXPECT_TRUE(base::Is(testkit::ErrorOf(io_->Protect(ctx_, name, base::AsBytes("x"))),
                         ErrStoreUnavailable))
        << name;
    EXPECT_TRUE(base::Is(testkit::ErrorOf(io_->Unprotect(ctx_, name, base::Bytes(64, 1))),
                         ErrStoreUnavailable))
        << name;
  }
  EXPECT_TRUE(ValidRecordName("account-v1-" + hex64));
  EXPECT_FALSE(Exists(settings_.dataFolder));
}

TEST_P(StoreTest, EmptyAndOversizedRecordFilesAreCorrupt) {
  auto store = Credentials("zero");
  ASSERT_FALSE(store->Save(base::AsBytes("first")));  // makes the store directory
  std::string account = AccountRecordName("zero");
  ASSERT_EQ(::truncate(RecordPath(account).c_str(), 0), 0);

  EXPECT_TRUE(base::Is(testkit::ErrorOf(io_->Read(account)), ErrRecordCorrupt));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(store->Load()), ErrCredentialStoreUnavailable));
  // A corrupt record blocks publication, with replace too, and is left as it is.
  EXPECT_TRUE(base::Is(testkit::ErrorOf(io_->Publish(account, base::AsBytes("blob"), true)),
                       ErrRecordCorrupt));
  EXPECT_TRUE(base::Is(store->Save(base::AsBytes("second")), ErrCredentialStoreUnavailable));
  EXPECT_EQ(Contents(RecordPath(account)), "");

  ASSERT_TRUE(PlantFile(RecordPath(kInstallationRecordName), ""));
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(NewInstallationProvider(io_)->Load(ctx_)), ErrInstallationCorrupt));
  ASSERT_EQ(::truncate(RecordPath(kInstallationRecordName).c_str(), kMaxSealedSize + 1), 0);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(io_->Read(kInstallationRecordName)), ErrRecordCorrupt));
  ASSERT_EQ(::truncate(RecordPath(kInstallationRecordName).c_str(), kMaxSealedSize), 0);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(NewInstallationProvider(io_)->Load(ctx_)),
                       ErrInstallationUnavailable));
}

TEST_P(StoreTest, LinksAndWiderAccessAreRefused) {
  auto store = Credentials("links");
  ASSERT_FALSE(store->Save(base::AsBytes("token")));
  std::string account = AccountRecordName("links");
  std::string other = AccountRecordName("other");

  ASSERT_EQ(::link(RecordPath(account).c_str(), RecordPath(other).c_str()), 0);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(io_->Read(account)), ErrStoreUnavailable));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(store->Load()), ErrCredentialStoreUnavailable));
  ASSERT_EQ(::unlink(RecordPath(other).c_str()), 0);
  ASSERT_TRUE(store->Load());

  ASSERT_EQ(::symlink(RecordPath(account).c_str(), RecordPath(other).c_str()), 0);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(io_->Read(other)), ErrStoreUnavailable));
  EXPECT_TRUE(base::Is(io_->DeleteAccount(other), ErrStoreUnavailable));
  EXPECT_TRUE(Exists(RecordPath(other)));
  ASSERT_EQ(::unlink(RecordPath(other).c_str()), 0);

  ASSERT_EQ(::chmod(RecordPath(account).c_str(), 0644), 0);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(io_->Read(account)), ErrStoreUnavailable));
  ASSERT_EQ(::chmod(RecordPath(account).c_str(), 0600), 0);

  ASSERT_EQ(::chmod(StoreDir().c_str(), 0755), 0);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(io_->Read(account)), ErrStoreUnavailable));
  EXPECT_TRUE(base::Is(store->Save(base::AsBytes("new")), ErrCredentialStoreUnavailable));
  EXPECT_EQ(ModeOf(StoreDir()), 0755u);  // refused, not taken over
  ASSERT_EQ(::chmod(StoreDir().c_str(), 0700), 0);

  // A data folder reached through a link.
  ASSERT_EQ(::symlink(settings_.dataFolder.c_str(), (scratch_ / "data-link").c_str()), 0);
  StoreSettings linked = settings_;
  linked.dataFolder = scratch_ / "data-link";
  auto viaLink = CredentialStoreFor("links", NewProtectedRecords(linked));
  ASSERT_TRUE(viaLink);
  EXPECT_TRUE(base::Is(testkit::ErrorOf((*viaLink)->Load()), ErrCredentialStoreUnavailable));
}

TEST_P(StoreTest, AThreadActingAsAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the privilege to switch the file-system user";
  auto store = Credentials("identity");
  ASSERT_FALSE(store->Save(base::AsBytes("token")));
  std::string name = AccountRecordName("identity");
  base::Error readErr, sealErr, loadErr;
  std::thread([&] {
    // Only this thread's file-system identity changes.
    ::setfsuid(4242);
    auto read = io_->Read(name);
    readErr = read ? base::Error() : read.error();
    auto sealed = io_->Protect(ctx_, name, base::AsBytes("x"));
    sealErr = sealed ? base::Error() : sealed.error();
    auto loaded = store->Load();
    loadErr = loaded ? base::Error() : loaded.error();
    ::setfsuid(0);
  }).join();
  EXPECT_TRUE(base::Is(readErr, ErrStoreUnavailable)) << readErr;
  EXPECT_TRUE(base::Is(sealErr, ErrStoreUnavailable)) << sealErr;
  EXPECT_TRUE(base::Is(loadErr, ErrCredentialStoreUnavailable)) << loadErr;
  EXPECT_TRUE(store->Load());
}

TEST_P(StoreTest, StalePendingFilesAreRemovedByTheNextPublication) {
  auto store = Credentials("pending");
  ASSERT_FALSE(store->Save(base::AsBytes("one")));
  std::string stale = StoreDir() + "/pending-" + std::string(32, 'c') + ".sealed";
  std::string foreign = StoreDir() + "/pending-notours.sealed";
  ASSERT_TRUE(PlantFile(stale, "left by a crash"));
  ASSERT_TRUE(PlantFile(foreign, "x"));

  // While another publication runs (it holds the publication byte shared),
  // pending files may be in use and stay.
  {
    int lock = ::open((StoreDir() + "/store.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(platform::TryLockByte(lock, 0, platform::LockMode::kShared), true);
    ASSERT_FALSE(store->Save(base::AsBytes("two")));
    EXPECT_TRUE(Exists(stale));
    ::close(lock);
  }
  ASSERT_FALSE(store->Save(base::AsBytes("three")));
  EXPECT_FALSE(Exists(stale));
  EXPECT_TRUE(Exists(foreign));  // not a name the store makes
  EXPECT_EQ(base::AsString(ASSERT_VALUE(store->Load()).view()), "three");
}

TEST(StoreLocationTest, TheDataFolderMustBeAbsoluteAndAlreadyClean) {
  platform::ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  const char* saved = std::getenv("XDG_DATA_HOME");
  std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ASSERT_EQ(::mkdir((scratch / "keys").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((scratch / "other").c_str(), 0700), 0);
  StoreSettings settings;  // the data folder from the environment
  settings.keyFile = scratch / "keys/wrapping.key";
  auto io = NewProtectedRecords(settings);
  std::string name = AccountRecordName("location");

  // Each names scratch/data only after cleaning; none is used or cleaned.
  for (const std::string& folder :
       {scratch / "other/../data", scratch / "./data", scratch.path() + "//data"}) {
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
    auto read = io->Read(name);
    EXPECT_TRUE(!read && base::Is(read.error(), ErrStoreUnavailable)) << folder;
    auto publish = io->Publish(name, base::AsBytes("blob"), true);
    EXPECT_TRUE(!publish && base::Is(publish.error(), ErrStoreUnavailable)) << folder;
    EXPECT_FALSE(Exists(scratch / "data")) << folder;
  }
  ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(io->Read(name)), ErrRecordAbsent));
  auto published = io->Publish(name, base::AsBytes("blob"), true);
  ASSERT_TRUE(published) << published.error();
  EXPECT_TRUE(Exists(scratch / ("data/" + std::string(kStoreDirectoryName))));

  // A trailing "/" names the same folder and keeps storage working.
  ::setenv("XDG_DATA_HOME", (scratch / "data/").c_str(), 1);
  auto read = io->Read(name);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(base::AsString(read->view()), "blob");

  // A relative value is ignored: the default under HOME serves.
  const char* savedHome = std::getenv("HOME");
  std::string previousHome = savedHome ? savedHome : "";
  ::setenv("HOME", (scratch / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  ASSERT_TRUE(io->Publish(name, base::AsBytes("blob"), true));
  EXPECT_TRUE(Exists(scratch / ("home/.local/share/" + std::string(kStoreDirectoryName))));
  EXPECT_FALSE(Exists("relative"));
  if (savedHome) {
    ::setenv("HOME", previousHome.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }

  if (previous) {
    ::setenv("XDG_DATA_HOME", previous->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

// The child side of TwoProcessesPublishingOneName: run by the parent in a
// process of its own, never on its own.
TEST(ProtectedStoreChild, DISABLED_CreateInstallation) {
  const char* data = std::getenv("QS_CHILD_DATA");
  const char* keyFile = std::getenv("QS_CHILD_KEY_FILE");
  const char* fill = std::getenv("QS_CHILD_FILL");
  const char* result = std::getenv("QS_CHILD_RESULT");
  ASSERT_TRUE(data && keyFile && fill && result);
  std::shared_ptr<InstallationProvider> provider =
      NewInstallationProvider(NewProtectedRecords({data, keyFile}));
  base::Bytes record = InstallationRecord(static_cast<std::uint8_t>(std::atoi(fill)));
  char go;
  while (::read(3, &go, 1) > 0) {
  }  // wait until the parent closes its end
  if (std::getenv("QS_CHILD_SIGNER") != nullptr) {
    // A first start: the whole load-or-create, answering the key it ends with.
    auto signer =
        LoadOrCreateInstallation(base::Context::Background(), provider, base::SystemRandom());
    std::ofstream(result) << (signer ? base::ToHex((*signer)->PublicKey())
                                     : "error: " + signer.error().Message());
    return;
  }
  auto created = provider->CreateIfAbsent(base::Context::Background(), record);
  std::ofstream(result) << (created ? (*created ? "true" : "false")
                                    : "error: " + created.error().Message());
}

// Two children of the same user let go at once on a new store (a fresh key
// file too, so they also race to make the wrapping key); the answer of each.
// `extra` is added to both children's environment.
std::array<std::string, 2> RaceTwoChildren(const platform::ScratchDir& scratch,
                                           const std::string& name, const std::string& data,
                                           const std::string& keyFile, const std::string& extra) {
  int go[2];
  EXPECT_EQ(::pipe2(go, O_CLOEXEC), 0);
  pid_t children[2];
  std::array<std::string, 2> results;
  for (int i = 0; i < 2; ++i) {
    results[i] = scratch / ("result-" + name + "-" + std::to_string(i));
    std::vector<std::string> env = {"QS_CHILD_DATA=" + data, "QS_CHILD_KEY_FILE=" + keyFile,
                                    "QS_CHILD_FILL=" + std::to_string(10 + i),
                                    "QS_CHILD_RESULT=" + results[i]};
    if (!extra.empty()) env.push_back(extra);
    children[i] =
        testing::SpawnChildTest("ProtectedStoreChild.DISABLED_CreateInstallation", env, go[0]);
    EXPECT_GT(children[i], 0);
  }
  ::close(go[0]);
  ::close(go[1]);  // both children start now
  for (pid_t child : children) {
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  return {Contents(results[0]), Contents(results[1])};
}

TEST_P(StoreTest, TwoProcessesPublishingOneNameLeaveOneRecord) {
  for (int round = 0; round < 3; ++round) {
    std::string data = scratch_ / ("race-" + std::to_string(round));
    std::string keyFile;
    if (GetParam() == Backend::kKeyFile) {
      std::string keys = scratch_ / ("race-keys-" + std::to_string(round));
      ASSERT_EQ(::mkdir(keys.c_str(), 0700), 0);
      keyFile = keys + "/wrapping.key";
    }
    const auto results = RaceTwoChildren(scratch_, std::to_string(round), data, keyFile, "");
    std::multiset<std::string> outcomes = {results[0], results[1]};
    ASSERT_EQ(outcomes, (std::multiset<std::string>{"false", "true"})) << "round " << round;
    int winner = results[0] == "true" ? 0 : 1;

    StoreSettings settings{data, keyFile};
    auto loaded = NewInstallationProvider(NewProtectedRecords(settings))->Load(ctx_);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(base::ToBytes(loaded->view()),
              InstallationRecord(static_cast<std::uint8_t>(10 + winner)));
    auto dir = platform::OpenDirectoryPath(data + "/" + std::string(kStoreDirectoryName));
    ASSERT_TRUE(dir);
    auto listed = platform::ListDirectory(dir->get());
    ASSERT_TRUE(listed);
    EXPECT_EQ(std::set<std::string>(listed->begin(), listed->end()),
              (std::set<std::string>{"installation-ed25519-v1.sealed", "store.lock"}));
  }
}

TEST_P(StoreTest, TwoProcessesStartingFirstEndUsingOneKey) {
  for (int round = 0; round < 3; ++round) {
    std::string data = scratch_ / ("first-" + std::to_string(round));
    std::string keyFile;
    if (GetParam() == Backend::kKeyFile) {
      std::string keys = scratch_ / ("first-keys-" + std::to_string(round));
      ASSERT_EQ(::mkdir(keys.c_str(), 0700), 0);
      keyFile = keys + "/wrapping.key";
    }
    const auto keys = RaceTwoChildren(scratch_, "first-" + std::to_string(round), data, keyFile,
                                      "QS_CHILD_SIGNER=1");
    ASSERT_EQ(keys[0].size(), 64u) << keys[0];
    EXPECT_EQ(keys[0], keys[1]) << "round " << round;
    auto loaded = NewInstallationProvider(NewProtectedRecords({data, keyFile}))->Load(ctx_);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(base::ToHex(loaded->view().subspan(40)), keys[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest,
                         ::testing::Values(Backend::kKeyFile, Backend::kSecretService),
                         [](const auto& info) { return testing::BackendName(info.param); });

}  // namespace
}  // namespace accountnative
