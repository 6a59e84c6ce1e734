// The Secret Service backend's outcomes against a real gnome-keyring daemon
// (scripts/with-keyring.sh): a hung service, a cancelled request and a locked
// keyring map onto the store's deadline, cancelled and locked errors; without
// any Secret Service nothing is sealed.
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "companion/accountnative/errors.h"
#include "companion/accountnative/protected_store.h"
#include "companion/accountnative/store_testing.h"
#include "companion/internal/platform/files.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"

namespace accountnative {
namespace {

using namespace std::chrono_literals;

GVariant* CallBus(const char* destination, const char* path, const char* interface,
                  const char* method, GVariant* arguments) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, destination, path, interface, method, arguments, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  return reply;
}

// The process that owns the Secret Service name on the session bus.
pid_t SecretServicePid() {
  GVariant* reply =
      CallBus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
              "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"));
  if (reply == nullptr) return 0;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

bool LockDefaultCollection() {
  GVariant* alias =
      CallBus("org.freedesktop.secrets", "/org/freedesktop/secrets",
              "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"));
  if (alias == nullptr) return false;
  const char* path = nullptr;
  g_variant_get(alias, "(&o)", &path);
  const char* objects[] = {path};
  GVariant* locked = CallBus("org.freedesktop.secrets", "/org/freedesktop/secrets",
                             "org.freedesktop.Secret.Service", "Lock",
                             g_variant_new("(@ao)", g_variant_new_objv(objects, 1)));
  g_variant_unref(alias);
  if (locked == nullptr) return false;
  g_variant_unref(locked);
  return true;
}

class SecretServiceBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::SecretServiceUnusable()) GTEST_SKIP() << *why;
    ASSERT_FALSE(scratch_.path().empty());
    io_ = NewProtectedRecords({scratch_ / "data", ""});
    // Make sure the wrapping key exists before the service is disturbed.
    ASSERT_TRUE(
        io_->Protect(base::Context::Background(), kInstallationRecordName, base::AsBytes("x")));
  }

  platform::ScratchDir scratch_;
  std::shared_ptr<ProtectedRecordIO> io_;
};

TEST_F(SecretServiceBackendTest, AHungServiceGivesDeadlineAndCancelledErrors) {
  pid_t service = SecretServicePid();
  ASSERT_GT(service, 0);
  ASSERT_EQ(::kill(service, SIGSTOP), 0);
  auto resume = std::unique_ptr<void, std::function<void(void*)>>(
      reinterpret_cast<void*>(1), [service](void*) { ::kill(service, SIGCONT); });

  auto [timed, stopTimer] =
      base::WithTimeout(base::Context::Background(), 300ms, base::SystemContinuousClock());
  auto started = std::chrono::steady_clock::now();
  auto sealed = io_->Protect(timed, kInstallationRecordName, base::AsBytes("x"));
  stopTimer();
  EXPECT_TRUE(base::Is(testkit::ErrorOf(sealed), ErrStoreDeadline)) << testkit::ErrorOf(sealed);
  // Ended by our deadline, not by the bus's own 25 s timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  auto [cancellable, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto opened = io_->Unprotect(cancellable, kInstallationRecordName, base::Bytes(64, 1));
  canceller.join();
  EXPECT_TRUE(base::Is(testkit::ErrorOf(opened), ErrStoreCancelled)) << testkit::ErrorOf(opened);

  resume.reset();
  EXPECT_TRUE(
      io_->Protect(base::Context::Background(), kInstallationRecordName, base::AsBytes("x")));
}

// Locking cannot be undone without a prompt, so this runs in a keyring of its
// own (the CTest entry accountnative_keyring_locked sets QS_KEYRING_MAY_LOCK).
TEST_F(SecretServiceBackendTest, ALockedKeyringGivesTheLockedErrors) {
  const char* mayLock = std::getenv("QS_KEYRING_MAY_LOCK");
  if (mayLock == nullptr || std::string(mayLock) != "1") {
    GTEST_SKIP() << "locks the keyring for good: needs QS_KEYRING_MAY_LOCK=1";
  }
  auto store = CredentialStoreFor("locked-account", io_);
  ASSERT_TRUE(store);
  ASSERT_FALSE((*store)->Save(base::AsBytes("token")));
  ASSERT_TRUE(LockDefaultCollection());

  EXPECT_TRUE(base::Is(testkit::ErrorOf(io_->Protect(base::Context::Background(),
                                                     kInstallationRecordName, base::AsBytes("x"))),
                       ErrStoreLocked));
  base::Error saved = (*store)->Save(base::AsBytes("token"));
  EXPECT_TRUE(base::Is(saved, ErrCredentialStoreLocked)) << saved;
  EXPECT_TRUE(base::Is(saved, ErrServiceUnavailable));
  auto loaded = (*store)->Load();
  EXPECT_TRUE(base::Is(testkit::ErrorOf(loaded), ErrCredentialStoreLocked))
      << testkit::ErrorOf(loaded);
}

// The store's key item, as the backend files it.
const SecretSchema kKeySchema = {
    "com.telvora.ProtectedStore",
    SECRET_SCHEMA_NONE,
    {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr};

int KeyItems() {
  GHashTable* attributes = secret_attributes_build(&kKeySchema, "key", "wrapping-key-v1", nullptr);
  GList* items = secret_service_search_sync(nullptr, &kKeySchema, attributes, SECRET_SEARCH_ALL,
                                            nullptr, nullptr);
  g_hash_table_unref(attributes);
  int n = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  return n;
}

bool RemoveKeyItems() {
  GError* error = nullptr;
  secret_password_clear_sync(&kKeySchema, nullptr, &error, "key", "wrapping-key-v1", nullptr);
  if (error != nullptr) g_error_free(error);
  return error == nullptr && KeyItems() == 0;
}

// The wrapping key is one per user, but its creation is serialised only per
// data folder: first seals in several data folders at once may each store a
// key item. Every record sealed then must still open afterwards.
TEST(SecretServiceKeyTest, FirstSealsFromSeveralDataFoldersAgreeOnOneKey) {
  if (auto why = testing::SecretServiceUnusable()) GTEST_SKIP() << *why;
  platform::ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  constexpr int kChildren = 4;
  int mostItems = 0;
  for (int round = 0; round < 4; ++round) {
    ASSERT_TRUE(RemoveKeyItems());
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    pid_t children[kChildren];
    std::string data[kChildren];
    for (int i = 0; i < kChildren; ++i) {
      data[i] = scratch / ("data-" + std::to_string(round) + "-" + std::to_string(i));
      children[i] =
          testing::SpawnChildTest("ProtectedStoreChild.DISABLED_CreateInstallation",
                                  {"QS_CHILD_DATA=" + data[i],
                                   "QS_CHILD_KEY_FILE=", "QS_CHILD_FILL=" + std::to_string(20 + i),
                                   "QS_CHILD_RESULT=" + data[i] + ".result"},
                                  go[0]);
      ASSERT_GT(children[i], 0);
    }
    ::close(go[0]);
    ::close(go[1]);  // all children seal their first record now
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    mostItems = std::max(mostItems, KeyItems());
    for (int i = 0; i < kChildren; ++i) {
      EXPECT_EQ(testing::Contents(data[i] + ".result"), "true") << data[i];
      auto loaded = NewInstallationProvider(NewProtectedRecords({data[i], ""}))
                        ->Load(base::Context::Background());
      ASSERT_TRUE(loaded) << "round " << round << ", data folder " << i << ": " << loaded.error();
      EXPECT_EQ(base::ToBytes(loaded->view()),
                testing::InstallationRecord(static_cast<std::uint8_t>(20 + i)));
    }
  }
  // Not a condition of the test, which holds either way: how often the race
  // made more than one item.
  std::printf("most key items after one round: %d\n", mostItems);
}

TEST(NoSecretServiceTest, NothingIsSealedWithoutAKeyKeeper) {
  if (std::getenv("QS_PRIVATE_KEYRING") != nullptr) GTEST_SKIP() << "a Secret Service is running";
  platform::ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string previous = saved ? saved : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (scratch / "no-bus")).c_str(), 1);

  auto store = CredentialStoreFor("no-keeper", NewProtectedRecords({scratch / "data", ""}));
  ASSERT_TRUE(store);
  base::Error err = (*store)->Save(base::AsBytes("token"));
  EXPECT_TRUE(base::Is(err, ErrCredentialStoreUnavailable)) << err;
  auto dir = platform::OpenDirectoryPath(scratch / "data/TelvoraProtectedStore-v1");
  if (dir) {
    auto names = platform::ListDirectory(dir->get());
    ASSERT_TRUE(names);
    for (const std::string& name : *names) EXPECT_FALSE(name.ends_with(".sealed")) << name;
  }

  if (saved) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", previous.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace accountnative
