// The login store's OPAQUE server setup record over a real vault.
#include "companion/cspsupervisor/vault_login_store.h"

#include <gtest/gtest.h>

#include "companion/cspsupervisor/enrollment_errors.h"
#include "companion/cspsupervisor/enrollment_testing.h"
#include "testkit/error_assert.h"

namespace cspsupervisor {
namespace {

const base::WallTime kAt = base::WallTime::FromUnixMillis(1750000001000);

class LoginStoreTest : public testing_util::VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    shared = std::move(persistence);
    auto made = NewVaultLoginStore(shared, e.fx.companionKey.privateKey.view());
    ASSERT_TRUE(made) << made.error();
    loginStore = std::move(*made);
  }
  void TearDown() override {
    shared.reset();
    VaultTest::TearDown();
  }
  std::size_t Commits() { return store.Manifest().TransactionGeneration; }

  testing_util::Enrollment e;
  std::shared_ptr<VaultPersistence> shared;
  VaultLoginStore loginStore;
};

TEST_F(LoginStoreTest, SetupIsWrittenOnceAndSetupsSitSideBySide) {
  EXPECT_EQ(base::ToBytes(loginStore.companionPublic()),
            base::ToBytes(e.fx.companionKey.publicKey));
  const auto before = Commits();
  ASSERT_FALSE(loginStore.PersistOpaqueServerSetup(kAt, e.setup));
  ASSERT_FALSE(loginStore.PersistOpaqueServerSetup(kAt, e.setup));
  EXPECT_EQ(Commits(), before + 1);
  const cspvault::RecordID id = RecordIDOf(kOpaqueServerSetupKind, {e.setup.ID});
  auto [stored, found] = store.Get(id);
  ASSERT_TRUE(found);
  EXPECT_EQ(stored.AAD.Purpose.text(), "opaque_server_setup");
  EXPECT_EQ(stored.AAD.SchemaVersion, 1u);
  EXPECT_EQ(base::ToBytes(stored.Plaintext.view()), base::ToBytes(e.setup.SecretBytes.view()));

  auto identity =
      ASSERT_VALUE(cspopaque::EncodeServerIdentity(e.fx.intent.Realm, e.companion.Fingerprint));
  auto second = ASSERT_VALUE(
      cspopaque::GenerateServerSetup(e.fx.intent.Realm, e.companion.Fingerprint, identity, 2));
  ASSERT_FALSE(loginStore.PersistOpaqueServerSetup(kAt, second));
  EXPECT_TRUE(store.Get(id).second);
  EXPECT_TRUE(store.Get(RecordIDOf(kOpaqueServerSetupKind, {second.ID})).second);
}

TEST_F(LoginStoreTest, CollisionAndRefusals) {
  const cspvault::RecordID id = RecordIDOf(kOpaqueServerSetupKind, {e.setup.ID});
  ASSERT_FALSE(RawPut(id, "opaque_server_setup", 1, base::AsBytes("other bytes")));
  EXPECT_TRUE(base::Is(loginStore.PersistOpaqueServerSetup(kAt, e.setup), ErrSetupCollision));
  EXPECT_EQ(base::ToBytes(store.Get(id).first.Plaintext.view()), base::ToBytes("other bytes"));

  EXPECT_TRUE(base::Is(loginStore.PersistOpaqueServerSetup(base::WallTime(), e.setup),
                       ErrSetupPersistence));
  cspopaque::ServerSetup zero{e.setup.PublicBytes, e.setup.SecretBytes.Clone(), {}};
  EXPECT_TRUE(base::Is(loginStore.PersistOpaqueServerSetup(kAt, zero), ErrSetupPersistence));
  cspopaque::ServerSetup garbled{e.setup.PublicBytes, base::SecretBytes(base::AsBytes("x")),
                                 e.setup.ID};
  EXPECT_TRUE(base::Is(loginStore.PersistOpaqueServerSetup(kAt, garbled), ErrSetupValidation));
  cspopaque::ServerSetup renamed{e.setup.PublicBytes, e.setup.SecretBytes.Clone(), e.setup.ID};
  renamed.ID[0] ^= 1;
  EXPECT_TRUE(base::Is(loginStore.PersistOpaqueServerSetup(kAt, renamed), ErrSetupValidation));

  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(NewVaultLoginStore(nullptr, e.fx.companionKey.privateKey.view())),
               ErrLoginPersistenceRequired));
  ASSERT_FALSE(store.Close());
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(NewVaultLoginStore(shared, e.fx.companionKey.privateKey.view())),
               ErrLoginPersistenceRequired));
}

}  // namespace
}  // namespace cspsupervisor
