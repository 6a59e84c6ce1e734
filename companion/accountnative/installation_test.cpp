#include "companion/accountnative/installation.h"

#include <functional>
#include <memory>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "base/ed25519.h"
#include "base/testing/scripted_random.h"
#include "companion/accountnative/errors.h"
#include "companion/accountnative/installation_testing.h"
#include "testkit/error_assert.h"

namespace accountnative {
namespace {

base::Bytes RecordFromSeed(std::uint8_t fill) {
  return testing_util::RecordFromSeed(base::Bytes(32, fill));
}

using testing_util::FakeProvider;

TEST(ValidInstallationRecordTest, AcceptsOnlyTheMagicAndAConsistentKey) {
  base::Bytes good = RecordFromSeed(7);
  ASSERT_EQ(good.size(), kInstallationRecordSize);
  EXPECT_TRUE(ValidInstallationRecord(good));

  auto changed = [&](std::size_t index) {
    base::Bytes r = good;
    r[index] ^= 0x01;
    return r;
  };
  EXPECT_FALSE(ValidInstallationRecord(changed(0)));   // magic
  EXPECT_FALSE(ValidInstallationRecord(changed(7)));   // magic's last byte 0x00
  EXPECT_FALSE(ValidInstallationRecord(changed(8)));   // seed no longer matches the public key
  EXPECT_FALSE(ValidInstallationRecord(changed(71)));  // public key
  EXPECT_FALSE(ValidInstallationRecord(base::ByteView(good).first(71)));
  base::Bytes longer = good;
  longer.push_back(0);
  EXPECT_FALSE(ValidInstallationRecord(longer));
  EXPECT_FALSE(ValidInstallationRecord({}));
}

base::Bytes PublicKeyOf(const base::Bytes& record) {
  return base::Bytes(record.begin() + 40, record.end());
}

class LoadOrCreateTest : public ::testing::Test {
 protected:
  base::Result<std::shared_ptr<InstallationSigner>> Run(
      const base::Context& ctx = base::Context::Background()) {
    return LoadOrCreateInstallation(ctx, provider_, random_);
  }
  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
  base::ScriptedRandom random_{base::Bytes(32, 0x42)};
};

TEST_F(LoadOrCreateTest, CreatesARecordFromFreshRandomnessAndSignsWithIt) {
  auto signer = ASSERT_VALUE(Run());
  ASSERT_TRUE(provider_->stored);
  const base::Bytes& stored = *provider_->stored;
  ASSERT_EQ(stored.size(), 72u);
  EXPECT_EQ(base::Bytes(stored.begin(), stored.begin() + 8),
            (base::Bytes{'Q', 'S', 'I', 'N', 'S', 'T', 0x01, 0x00}));
  EXPECT_EQ(stored, RecordFromSeed(0x42));
  EXPECT_EQ(signer->PublicKey(), PublicKeyOf(stored));
  EXPECT_EQ(provider_->loads, 3);  // absent, after the create, and the confirming load

  auto signature =
      ASSERT_VALUE(signer->Sign(base::Context::Background(), base::AsBytes("request")));
  EXPECT_TRUE(
      base::crypto::Ed25519Verify(signer->PublicKey(), base::AsBytes("request"), signature));
  std::ostringstream printed, streamed;
  PrintTo(*signer, &printed);
  streamed << *signer;
  EXPECT_EQ(printed.str(), "InstallationSigner([redacted])");
  EXPECT_EQ(streamed.str(), "InstallationSigner([redacted])");
}

TEST_F(LoadOrCreateTest, KeepsAnExistingRecordAndTheWinnerOfARace) {
  provider_->stored = RecordFromSeed(1);
  auto signer = ASSERT_VALUE(Run());
  EXPECT_EQ(signer->PublicKey(), PublicKeyOf(RecordFromSeed(1)));
  EXPECT_EQ(provider_->creates, 0);
  EXPECT_EQ(provider_->loads, 1);

  // Another process stores its record between the first load and the create.
  auto raced = std::make_shared<FakeProvider>();
  raced->beforeCreate = [&] { raced->stored = RecordFromSeed(2); };
  auto other = ASSERT_VALUE(LoadOrCreateInstallation(base::Context::Background(), raced, random_));
  EXPECT_EQ(other->PublicKey(), PublicKeyOf(RecordFromSeed(2)));
}

TEST_F(LoadOrCreateTest, RefusesAChangedCorruptOrUnavailableRecord) {
  // The record loaded after this call stored one is someone else's.
  provider_->beforeLoad = [&](int load) {
    if (load == 2) provider_->stored = RecordFromSeed(9);
  };
  EXPECT_TRUE(base::Is(testkit::ErrorOf(Run()), ErrInstallationChanged));

  // The confirming load differs.
  auto drifting = std::make_shared<FakeProvider>();
  drifting->beforeLoad = [&](int load) {
    if (load == 3) drifting->stored = RecordFromSeed(3);
  };
  EXPECT_TRUE(base::Is(
      testkit::ErrorOf(LoadOrCreateInstallation(base::Context::Background(), drifting, random_)),
      ErrInstallationChanged));

  base::Bytes good = RecordFromSeed(5);
  base::Bytes otherKey = good;
  otherKey[71] ^= 0x01;  // the last 32 bytes are not its seed's public key
  base::Bytes otherMagic = good;
  otherMagic[6] = 0x02;
  base::Bytes longer = good;
  longer.push_back(0);
  const struct {
    const char* name;
    base::Bytes record;
  } corrupt[] = {{"public key", otherKey},
                 {"magic", otherMagic},
                 {"71 bytes", base::Bytes(good.begin(), good.end() - 1)},
                 {"73 bytes", longer}};
  for (const auto& c : corrupt) {
    SCOPED_TRACE(c.name);
    auto provider = std::make_shared<FakeProvider>();
    provider->stored = c.record;
    EXPECT_TRUE(base::Is(
        testkit::ErrorOf(LoadOrCreateInstallation(base::Context::Background(), provider, random_)),
        ErrInstallationCorrupt));
    EXPECT_EQ(provider->creates, 0);
  }

  // A provider's own refusal, corrupt included, reaches the caller as
  // "unavailable", and nothing is created over it.
  for (const base::Error& err : {ErrInstallationUnavailable, ErrInstallationCorrupt}) {
    auto provider = std::make_shared<FakeProvider>();
    provider->loadError = err;
    EXPECT_TRUE(base::Is(
        testkit::ErrorOf(LoadOrCreateInstallation(base::Context::Background(), provider, random_)),
        ErrInstallationUnavailable));
    EXPECT_EQ(provider->creates, 0);
  }
  EXPECT_TRUE(base::Is(
      testkit::ErrorOf(LoadOrCreateInstallation(base::Context::Background(), nullptr, random_)),
      ErrInstallationUnavailable));
}

TEST_F(LoadOrCreateTest, AnEndedContextStoresNothing) {
  auto ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  EXPECT_TRUE(base::Is(testkit::ErrorOf(Run(ended.ctx)), ErrInstallationUnavailable));
  EXPECT_FALSE(provider_->stored);
  EXPECT_EQ(provider_->loads, 0);
}

TEST_F(LoadOrCreateTest, SignsOnlyWhileTheStoredRecordIsItsOwn) {
  auto signer = ASSERT_VALUE(Run());
  const auto& bg = base::Context::Background();
  EXPECT_TRUE(base::Is(testkit::ErrorOf(signer->Sign(bg, {})), ErrInstallationUnavailable));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(signer->Sign(bg, base::Bytes(4097, 'm'))),
                       ErrInstallationUnavailable));
  auto longest = ASSERT_VALUE(signer->Sign(bg, base::Bytes(4096, 'm')));
  EXPECT_TRUE(base::crypto::Ed25519Verify(signer->PublicKey(), base::Bytes(4096, 'm'), longest));

  auto ended = base::WithCancel(bg);
  ended.cancel();
  EXPECT_TRUE(base::Is(testkit::ErrorOf(signer->Sign(ended.ctx, base::AsBytes("m"))),
                       ErrInstallationUnavailable));

  // Replaced behind the signer's back: it never adopts the new record.
  const base::Bytes own = *provider_->stored;
  provider_->stored = RecordFromSeed(8);
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(signer->Sign(bg, base::AsBytes("m"))), ErrInstallationChanged));
  provider_->loadError = ErrInstallationUnavailable;
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(signer->Sign(bg, base::AsBytes("m"))), ErrInstallationUnavailable));
  provider_->loadError = {};
  provider_->stored = own;
  EXPECT_TRUE(signer->Sign(bg, base::AsBytes("m")));

  signer->Close();
  signer->Close();
  EXPECT_TRUE(signer->PublicKey().empty());
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(signer->Sign(bg, base::AsBytes("m"))), ErrInstallationUnavailable));
}

}  // namespace
}  // namespace accountnative
