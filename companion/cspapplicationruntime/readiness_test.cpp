#include "companion/cspapplicationruntime/readiness.h"

#include <gtest/gtest.h>

#include <atomic>

#include "testkit/error_assert.h"

namespace cspapplicationruntime {
namespace {

class fakeLease : public FinalizationLease {
 public:
  fakeLease(std::atomic<int>* held, std::uint64_t version, std::array<std::uint8_t, 32> hash)
      : held_(held), version_(version), hash_(hash) {
    ++*held_;
  }
  void Release() override {
    if (!released_.exchange(true)) --*held_;
  }
  std::uint64_t GrantVersion() const override { return version_; }
  std::array<std::uint8_t, 32> EffectiveGrantHash() const override { return hash_; }

 private:
  std::atomic<int>* held_;
  std::atomic<bool> released_{false};
  std::uint64_t version_;
  std::array<std::uint8_t, 32> hash_;
};

class fakeSupervisor : public DirectCompanionSupervisor {
 public:
  base::Result<bool> DirectCompanionReadiness(const EndpointChannelBinding&) override {
    ++readinessCalls;
    if (readinessErr) return base::Fail(readinessErr);
    return ready;
  }
  base::Result<std::shared_ptr<FinalizationLease>> AcquireDirectCompanionFinalization(
      const EndpointChannelBinding&, base::WallTime) override {
    if (finalizationErr) return base::Fail(finalizationErr);
    return std::make_shared<fakeLease>(&held, leaseVersion, leaseHash);
  }
  bool ready = true;
  base::Error readinessErr;
  base::Error finalizationErr;
  int readinessCalls = 0;
  std::atomic<int> held{0};
  std::uint64_t leaseVersion = 7;
  std::array<std::uint8_t, 32> leaseHash{};
};

EndpointChannelBinding binding() {
  EndpointChannelBinding b;
  b.AttachmentID.fill(0xA1);
  b.GrantVersion = 7;
  b.EffectiveGrantHash.fill(0xE6);
  b.BootGeneration.fill(0xB0);
  b.ChannelSlotID.fill(0x51);
  b.ChannelGeneration = 3;
  return b;
}

cspendpointcatalog::Snapshot snapshotOf(const EndpointChannelBinding& b) {
  cspendpointcatalog::Snapshot s;
  s.AttachmentID = b.AttachmentID;
  s.BootGeneration = b.BootGeneration;
  return s;
}

const base::WallTime kNow = base::WallTime::FromUnixMillis(1'700'000'000'000);

TEST(EndpointReadiness, MobileDetachReadiness) {
  auto sup = std::make_shared<fakeSupervisor>();
  const auto b = binding();
  auto otherBoot = snapshotOf(b);
  otherBoot.BootGeneration[0] ^= 1;
  auto otherAttachment = snapshotOf(b);
  otherAttachment.AttachmentID[31] ^= 1;
  auto ended = base::WithCancel(base::Context::Background());
  ended.cancel();

  EndpointReadiness r(sup, true);
  for (const auto& s : {otherBoot, otherAttachment}) {
    EXPECT_TRUE(testkit::IsError(
        testkit::ErrorOf(r.MobileDetachReadiness(base::Context::Background(), b, s)),
        ErrReadinessBindingRejected));
  }
  EXPECT_TRUE(
      testkit::IsError(testkit::ErrorOf(r.MobileDetachReadiness(ended.ctx, b, snapshotOf(b))),
                       ErrReadinessBindingRejected));
  EndpointReadiness none(nullptr, true);
  EXPECT_TRUE(testkit::IsError(
      testkit::ErrorOf(none.MobileDetachReadiness(base::Context::Background(), b, snapshotOf(b))),
      ErrReadinessBindingRejected));
  EXPECT_EQ(sup->readinessCalls, 0);

  auto ok = r.MobileDetachReadiness(base::Context::Background(), b, snapshotOf(b));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(*ok);
  sup->ready = false;
  ok = r.MobileDetachReadiness(base::Context::Background(), b, snapshotOf(b));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_FALSE(*ok);
  const base::Error unavailable = base::Error::Fixed("direct readiness unavailable");
  sup->readinessErr = unavailable;
  EXPECT_TRUE(testkit::IsError(
      testkit::ErrorOf(r.MobileDetachReadiness(base::Context::Background(), b, snapshotOf(b))),
      unavailable));

  // Without the phone product: not ready, and the supervisor is not asked.
  EndpointReadiness noPhone(sup, false);
  const int before = sup->readinessCalls;
  ok = noPhone.MobileDetachReadiness(base::Context::Background(), b, snapshotOf(b));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_FALSE(*ok);
  EXPECT_EQ(sup->readinessCalls, before);
}

TEST(EndpointReadiness, FinalizationNeverLeaksALease) {
  const auto b = binding();
  struct Case {
    const char* name;
    std::uint64_t leaseVersion;
    int hashByte;  // -1: the binding's hash
    base::WallTime now;
    bool otherBoot;
    base::Error want;
  };
  const Case cases[] = {
      {"held", 7, -1, kNow, false, {}},
      {"new grant version", 8, -1, kNow, false, ErrFinalizationGrantChanged},
      {"last hash byte differs", 7, 31, kNow, false, ErrFinalizationGrantChanged},
      {"first hash byte differs", 7, 0, kNow, false, ErrFinalizationGrantChanged},
      {"zero time", 7, -1, base::WallTime(), false, ErrFinalizationBindingRejected},
      {"other boot", 7, -1, kNow, true, ErrFinalizationBindingRejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sup = std::make_shared<fakeSupervisor>();
    sup->leaseVersion = c.leaseVersion;
    sup->leaseHash = b.EffectiveGrantHash;
    if (c.hashByte >= 0) sup->leaseHash[c.hashByte] ^= 0x80;
    auto snap = snapshotOf(b);
    if (c.otherBoot) snap.BootGeneration[3] ^= 1;
    EndpointReadiness r(sup, false);
    auto lease = r.AcquireConfirmationFinalization(base::Context::Background(), b, snap, c.now);
    if (!c.want) {
      ASSERT_TRUE(lease) << lease.error();
      EXPECT_EQ(sup->held.load(), 1);
      (*lease)->Release();
    } else {
      EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(lease), c.want));
    }
    EXPECT_EQ(sup->held.load(), 0);
  }
}

TEST(EndpointReadiness, FinalizationErrorsPassUnchanged) {
  auto sup = std::make_shared<fakeSupervisor>();
  const base::Error rejected = base::Error::Fixed("direct Companion finalization rejected");
  sup->finalizationErr = rejected;
  EndpointReadiness r(sup, true);
  const auto b = binding();
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(r.AcquireConfirmationFinalization(
                                   base::Context::Background(), b, snapshotOf(b), kNow)),
                               rejected));
  auto ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  EXPECT_TRUE(testkit::IsError(
      testkit::ErrorOf(r.AcquireConfirmationFinalization(ended.ctx, b, snapshotOf(b), kNow)),
      ErrFinalizationBindingRejected));
}

}  // namespace
}  // namespace cspapplicationruntime
