#include "companion/cspcompanionrecords/product_opaque_setup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/ct.h"
#include "base/ed25519.h"
#include "base/encoding.h"
#include "companion/cspopaque/binding.h"
#include "companion/cspsupervisor/record_id.h"
#include "companion/cspvault/scratch_vault_testing.h"
#include "testkit/error_assert.h"
#include "testkit/freedmemory/freed_memory.h"

namespace cspcompanionrecords {
namespace {

using cspidentity::Binding;

std::string IDHex(std::string_view name) {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/cspcompanionrecords/testdata/companion_identity_ids.txt");
  std::string key, value;
  while (in >> key >> value)
    if (key == name) return value;
  return "";
}

Binding NewCompanion(std::string_view realm, std::string_view kind = "companion") {
  auto pair = base::crypto::Ed25519Generate(base::SystemRandom());
  return ASSERT_VALUE(cspidentity::NewBinding(
      cspidentity::Realm(std::string(realm)), kind, cspidentity::PublicID(123456789), "Workbench",
      1, base::ByteView(pair.publicKey), base::WallTime::FromUnixMillis(1760000000000)));
}

// A setup for `owner` at `generation`, serving `identity` (the owner's own
// server identity when empty).
cspopaque::ServerSetup SetupFor(const Binding& owner, std::uint64_t generation,
                                base::Bytes identity = {}) {
  if (identity.empty())
    identity =
        ASSERT_VALUE(cspopaque::EncodeServerIdentity(owner.Realm.text(), owner.Fingerprint.view()));
  return ASSERT_VALUE(cspopaque::GenerateServerSetup(owner.Realm.text(), owner.Fingerprint.view(),
                                                     identity, generation));
}

bool SameBytes(base::ByteView a, base::ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

class ProductOpaqueSetupTest : public cspvault::ScratchVaultTest {
 protected:
  void SetUp() override { CreateStore(); }
  void Fresh() {
    ASSERT_FALSE(store.Close());
    root = scratch / ("vault-" + std::to_string(++vaults_));
    CreateStore();
  }
  void Store(const cspopaque::ServerSetup& setup) {
    ASSERT_FALSE(RawPut(productOpaqueSetupRecordID(setup.ID), kProductOpaqueSetupPurpose, 1,
                        setup.SecretBytes.view()));
  }
  base::Result<cspopaque::ServerSetup> Load() {
    return loadOrCreateProductServerSetup(store, companion);
  }

  Binding companion = NewCompanion("test.realm");
  Binding otherRealm = NewCompanion("other.realm");

 private:
  int vaults_ = 0;
};

TEST(ProductOpaqueSetupID, DerivesFromTheSetupIDAsTheSupervisorStoresIt) {
  cspopaque::SetupID id;
  id.fill(0x5A);
  const cspvault::RecordID derived = productOpaqueSetupRecordID(id);
  EXPECT_EQ(base::ToHex(base::ByteView(derived)), IDHex("opaque_setup"));
  EXPECT_EQ(derived,
            cspsupervisor::RecordIDOf(cspsupervisor::kOpaqueServerSetupKind, {base::ByteView(id)}));
}

TEST_F(ProductOpaqueSetupTest, EmptyVaultGivesAFreshUnstoredSetup) {
  const auto head = store.HeadDigest();
  cspopaque::ServerSetup first = ASSERT_VALUE(Load());
  auto loaded = ASSERT_VALUE(cspopaque::LoadServerSetupPublic(first.SecretBytes.view()));
  EXPECT_EQ(loaded.Public.Generation, 1u);
  EXPECT_EQ(loaded.Public.Realm, "test.realm");
  EXPECT_TRUE(SameBytes(loaded.Public.CompanionFingerprint, companion.Fingerprint));
  EXPECT_EQ(loaded.ID, first.ID);
  EXPECT_TRUE(SameBytes(ASSERT_VALUE(cspwire::Marshal(loaded.Public)), first.PublicBytes));
  EXPECT_EQ(store.HeadDigest(), head);
  EXPECT_EQ(Live(), 0u);
  // Nothing is cached: a second call before any store makes another one.
  EXPECT_NE(ASSERT_VALUE(Load()).ID, first.ID);
}

TEST_F(ProductOpaqueSetupTest, NewestGenerationWinsInEitherManifestOrder) {
  for (bool newestFirst : {false, true}) {
    SCOPED_TRACE(newestFirst ? "generation 3 first" : "generation 1 first");
    Fresh();
    cspopaque::ServerSetup one, three;
    do {
      one = SetupFor(companion, 1);
      three = SetupFor(companion, 3);
    } while ((productOpaqueSetupRecordID(three.ID) < productOpaqueSetupRecordID(one.ID)) !=
             newestFirst);
    Store(one);
    Store(three);
    const cspvault::ManifestPlaintext manifest = store.Manifest();
    const auto& entries = *manifest.Entries;
    ASSERT_EQ(entries.size(), 2u);
    ASSERT_EQ(SameBytes(entries[0].RecordID, base::ByteView(productOpaqueSetupRecordID(three.ID))),
              newestFirst);

    cspopaque::ServerSetup best = ASSERT_VALUE(Load());
    EXPECT_EQ(best.ID, three.ID);
    EXPECT_TRUE(SameBytes(best.SecretBytes.view(), three.SecretBytes.view()));
    EXPECT_TRUE(SameBytes(best.PublicBytes, three.PublicBytes));
  }
}

TEST_F(ProductOpaqueSetupTest, OtherCompanionsAreCheckedThenSkipped) {
  const cspopaque::ServerSetup theirs = SetupFor(otherRealm, 5);
  Store(theirs);
  Binding sameRealmOtherKey = NewCompanion("test.realm");
  Store(SetupFor(sameRealmOtherKey, 7));
  const cspopaque::ServerSetup own = SetupFor(companion, 2);
  Store(own);
  EXPECT_EQ(ASSERT_VALUE(Load()).ID, own.ID);

  Fresh();
  Store(theirs);
  const cspopaque::ServerSetup fresh = ASSERT_VALUE(Load());
  EXPECT_NE(fresh.ID, theirs.ID);
  EXPECT_EQ(
      ASSERT_VALUE(cspopaque::LoadServerSetupPublic(fresh.SecretBytes.view())).Public.Generation,
      1u);
}

TEST_F(ProductOpaqueSetupTest, ABadRecordOfAnyCompanionFailsTheCall) {
  struct Case {
    const char* name;
    std::function<void()> store;
    base::Error want;
  };
  const Case cases[] = {
      {"other realm, id not derived from its setup ID",
       [&] {
         const auto setup = SetupFor(otherRealm, 1);
         cspvault::RecordID wrong = productOpaqueSetupRecordID(setup.ID);
         wrong[0] ^= 1;
         ASSERT_FALSE(RawPut(wrong, kProductOpaqueSetupPurpose, 1, setup.SecretBytes.view()));
       },
       ErrProductOpaqueSetupRejected},
      {"other companion, one generation twice",
       [&] {
         Store(SetupFor(otherRealm, 2));
         Store(SetupFor(otherRealm, 2));
       },
       ErrProductOpaqueSetupRejected},
      {"own companion, one generation twice",
       [&] {
         Store(SetupFor(companion, 2));
         Store(SetupFor(companion, 2));
       },
       ErrProductOpaqueSetupRejected},
      {"server identity of another fingerprint",
       [&] {
         Store(SetupFor(companion, 1,
                        ASSERT_VALUE(cspopaque::EncodeServerIdentity(
                            "test.realm", otherRealm.Fingerprint.view()))));
       },
       ErrProductOpaqueSetupRejected},
      {"plaintext that is no setup",
       [&] {
         cspopaque::SetupID id;
         id.fill(7);
         ASSERT_FALSE(RawPut(productOpaqueSetupRecordID(id), kProductOpaqueSetupPurpose, 1,
                             base::AsBytes("not a setup")));
       },
       ErrProductOpaqueSetupRejected},
      {"schema 2",
       [&] {
         const auto setup = SetupFor(companion, 1);
         ASSERT_FALSE(RawPut(productOpaqueSetupRecordID(setup.ID), kProductOpaqueSetupPurpose, 2,
                             setup.SecretBytes.view()));
       },
       ErrProductOpaqueSetupNamespace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Store(SetupFor(companion, 9));  // a good one of its own does not save the call
    c.store();
    EXPECT_RESULT_ERROR(Load(), c.want);
  }
}

TEST_F(ProductOpaqueSetupTest, UnusableBindingFailsBeforeTheVaultIsRead) {
  const auto setup = SetupFor(companion, 1);
  ASSERT_FALSE(RawPut(productOpaqueSetupRecordID(setup.ID), kProductOpaqueSetupPurpose, 2,
                      setup.SecretBytes.view()));
  Binding invalid = companion;
  invalid.Generation = 0;
  for (const Binding& b : {NewCompanion("test.realm", "agent"), invalid})
    EXPECT_RESULT_ERROR(loadOrCreateProductServerSetup(store, b), ErrProductOpaqueSetupUnavailable);
  EXPECT_RESULT_ERROR(loadOrCreateProductServerSetup(cspvault::Store(), companion),
                      ErrProductOpaqueSetupUnavailable);
  EXPECT_RESULT_ERROR(Load(), ErrProductOpaqueSetupNamespace);  // the vault was never asked
}

TEST_F(ProductOpaqueSetupTest, ClearedSetupHoldsNothing) {
  cspopaque::ServerSetup setup = ASSERT_VALUE(Load());
  const base::Bytes marker(48, 0xC7);
  setup.PublicBytes = marker;
  {
    testkit::FreedMemoryWatch watch(marker);
    clearProductServerSetup(&setup);
    watch.Stop();
    EXPECT_EQ(watch.Unwiped(), 0u);
  }
  EXPECT_TRUE(setup.PublicBytes.empty());
  EXPECT_TRUE(setup.SecretBytes.empty());
  EXPECT_TRUE(base::crypto::IsAllZero(base::ByteView(setup.ID)));
  clearProductServerSetup(nullptr);
}

}  // namespace
}  // namespace cspcompanionrecords
