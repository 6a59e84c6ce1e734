#include "companion/accountnative/installation.h"

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "base/ed25519.h"
#include "base/testing/scripted_random.h"
#include "companion/accountnative/errors.h"
#include "testkit/error_assert.h"

namespace accountnative {
namespace {

base::Bytes RecordFromSeed(std::uint8_t fill) {
  auto pair = ASSERT_VALUE(base::crypto::Ed25519FromSeed(base::Bytes(32, fill)));
  return base::Concat({base::ByteView(kInstallationMagic), pair.privateKey.view()});
}

TEST(ValidInstallationRecordTest, AcceptsOnlyTheMagicAndAConsistentKey) {
  base::Bytes good = RecordFromSeed(7);
  ASSERT_EQ(good.size(), kInstallationRecordSize);
  EXPECT_TRUE(ValidInstallationRecord(good));

  auto changed = [&](std::size_t index) {
    base::Bytes r = good;
    r[index] ^= 0x01;
    return r;
  };
  EXPECT_FALSE(ValidInstallationRecord(changed(0)));    // magic
  EXPECT_FALSE(ValidInstallationRecord(changed(7)));    // magic's last byte 0x00
  EXPECT_FALSE(ValidInstallationRecord(changed(8)));    // seed no longer matches the public key
  EXPECT_FALSE(ValidInstallationRecord(changed(71)));   // public key
  EXPECT_FALSE(ValidInstallationRecord(base::ByteView(good).first(71)));
  base::Bytes longer = good;
  longer.push_back(0);
  EXPECT_FALSE(ValidInstallationRecord(longer));
  EXPECT_FALSE(ValidInstallationRecord({}));
}

// An in-memory provider whose hooks let a test change the record between steps.
class FakeProvider : public InstallationProvider {
 public:
  std::optional<base::Bytes> stored;
  base::Error loadError;
  int loads = 0;
  int creates = 0;
  std::function<void(int load)> beforeLoad;
  std::function<void()> beforeCreate;

  base::Result<bool> CreateIfAbsent(const base::Context&, base::ByteView record) override {
    ++creates;
    if (beforeCreate) beforeCreate();
    if (stored) return false;
    stored = base::ToBytes(record);
    return true;
  }
  base::Result<base::SecretBytes> Load(const base::Context&) override {
    ++loads;
    if (beforeLoad) beforeLoad(loads);
    if (loadError) return base::Fail(loadError);
    if (!stored) return base::Fail(ErrInstallationAbsent);
    return base::SecretBytes(*stored);
  }
};

std::array<std::uint8_t, 32> PublicKeyOf(const base::Bytes& record) {
  std::array<std::uint8_t, 32> out{};
  std::copy(record.begin() + 40, record.end(), out.begin());
  return out;
}

class LoadOrCreateTest : public ::testing::Test {
 protected:
  base::Result<InstallationSigner> Run() {
    return LoadOrCreateInstallation(base::Context::Background(), provider_, random_);
  }
  FakeProvider provider_;
  base::ScriptedRandom random_{base::Bytes(32, 0x42)};
};

TEST_F(LoadOrCreateTest, CreatesARecordFromFreshRandomnessAndSignsWithIt) {
  auto signer = Run();
  ASSERT_TRUE(signer) << signer.error();
  ASSERT_TRUE(provider_.stored);
  EXPECT_EQ(*provider_.stored, RecordFromSeed(0x42));
  EXPECT_EQ(signer->PublicKey(), PublicKeyOf(RecordFromSeed(0x42)));
  EXPECT_EQ(provider_.loads, 3);  // absent, after the create, and the confirming load

  auto signature = signer->Sign(base::AsBytes("request"));
  ASSERT_TRUE(signature);
  EXPECT_TRUE(base::crypto::Ed25519Verify(signer->PublicKey(), base::AsBytes("request"), *signature));
  std::ostringstream printed;
  PrintTo(*signer, &printed);
  EXPECT_NE(printed.str().find("[redacted]"), std::string::npos);
}

TEST_F(LoadOrCreateTest, KeepsAnExistingRecordAndTheWinnerOfARace) {
  provider_.stored = RecordFromSeed(1);
  auto signer = Run();
  ASSERT_TRUE(signer) << signer.error();
  EXPECT_EQ(signer->PublicKey(), PublicKeyOf(RecordFromSeed(1)));
  EXPECT_EQ(provider_.creates, 0);

  FakeProvider raced;
  raced.beforeCreate = [&] { raced.stored = RecordFromSeed(2); };
  auto other = LoadOrCreateInstallation(base::Context::Background(), raced, random_);
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(other->PublicKey(), PublicKeyOf(RecordFromSeed(2)));
}

TEST_F(LoadOrCreateTest, RefusesAChangedOrCorruptRecord) {
  // The record loaded after this call stored one is someone else's.
  provider_.beforeLoad = [&](int load) {
    if (load == 2) provider_.stored = RecordFromSeed(9);
  };
  EXPECT_TRUE(base::Is(testkit::ErrorOf(Run()), ErrInstallationChanged));

  // The confirming load differs.
  FakeProvider drifting;
  drifting.stored = RecordFromSeed(1);
  drifting.beforeLoad = [&](int load) {
    if (load == 2) drifting.stored = RecordFromSeed(3);
  };
  EXPECT_TRUE(base::Is(
      testkit::ErrorOf(LoadOrCreateInstallation(base::Context::Background(), drifting, random_)),
      ErrInstallationChanged));

  FakeProvider corrupt;
  corrupt.stored = base::Bytes(kInstallationRecordSize, 0);
  EXPECT_TRUE(base::Is(
      testkit::ErrorOf(LoadOrCreateInstallation(base::Context::Background(), corrupt, random_)),
      ErrInstallationCorrupt));

  FakeProvider unavailable;
  unavailable.loadError = ErrInstallationUnavailable;
  EXPECT_TRUE(base::Is(
      testkit::ErrorOf(LoadOrCreateInstallation(base::Context::Background(), unavailable, random_)),
      ErrInstallationUnavailable));
  EXPECT_EQ(unavailable.creates, 0);
}

}  // namespace
}  // namespace accountnative
