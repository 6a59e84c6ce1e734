#include "companion/cspcompanionruntime/runtime_fixture_testing.h"

#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/sync.h"
#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "companion/cspcompanionrecords/settings_store.h"
#include "companion/cspendpointcatalog/mobile_detach_testing.h"
#include "companion/cspendpointcatalog/mobile_detach.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "testkit/error_assert.h"

namespace cspcompanionruntime {
namespace runtime_test {

using cspsupervisor::testing_util::Filled;

class SteppedTicks::ticker final : public LifecycleTicker {
 public:
  explicit ticker(SteppedTicks* owner) : owner_(owner) {}
  ~ticker() override {
    {
      std::lock_guard lock(owner_->mu_);
      owner_->ended_ = true;
    }
    owner_->cv_.notify_all();
  }
  bool WaitTick(const base::Signal& stop) override {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    {
      std::lock_guard lock(owner_->mu_);
      owner_->release_ = [cancel] { cancel(); };
      ++owner_->waits_;
    }
    owner_->cv_.notify_all();
    const bool stopped = !stop.Wait(ctx);
    {
      std::lock_guard lock(owner_->mu_);
      owner_->release_ = nullptr;
    }
    cancel();
    return !stopped;
  }

 private:
  SteppedTicks* owner_;
};

std::unique_ptr<LifecycleTicker> SteppedTicks::Make() {
  ++made_;
  return std::make_unique<ticker>(this);
}

bool SteppedTicks::Tick() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return static_cast<bool>(release_) || ended_; });
  if (!release_) return false;
  auto release = std::move(release_);
  release_ = nullptr;
  lock.unlock();
  release();
  return true;
}

void SteppedTicks::WaitForWaits(int n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return waits_ >= n; });
}

RuntimeTest::RuntimeTest()
    : gate{cspfeature::kMutationModeLocal},
      consent(attachsupervisor::testing_util::CompleteConsent()) {}

RuntimeTest::~RuntimeTest() = default;

void RuntimeTest::SetUp() { ASSERT_NO_FATAL_FAILURE(CreateStore()); }

void RuntimeTest::TearDown() {
  if (runtime) (void)runtime->Close("");
  runtime.reset();
  ScratchVaultTest::TearDown();
}

RuntimeClocks RuntimeTest::Clocks() {
  return {.wall = &base::SystemWallClock(),
          .continuous = &base::SystemContinuousClock(),
          .ticker = [this] { return ticks.Make(); }};
}

void RuntimeTest::StoreSettings(bool keepWaiting, bool pilot, std::uint64_t maximum) {
  auto settings = ASSERT_VALUE(cspcompanionrecords::NewSettingsStore(store));
  ASSERT_VALUE(settings.stageNextStartWithRelay(0, keepWaiting, pilot, maximum, std::nullopt,
                                                base::SystemWallClock().Now()));
}

void RuntimeTest::Build(cspstartbridge::ControlTransport* transport) {
  runtime = ASSERT_VALUE(newLocalRuntime(&gate, store, nullptr, transport, Clocks()));
}

void RuntimeTest::WriteHalfFinishedReturn() {
  namespace cat = cspendpointcatalog;
  const auto attempt = cat::testing_util::Attempt(0x5A);
  cat::MobileDetachStateRecord state;
  state.Domain = std::string(cat::kMobileDetachStateDomain);
  state.State = std::string(cat::kMobileDetachReturning);
  state.BootGeneration = Filled<16>(0xB1);  // the previous run's boot
  state.AttemptID = attempt;
  state.TargetDigest = TESTKIT_MUST(cat::MobileDetachTargetDigest({}));
  state.StateGeneration = 1;
  state.CommittedAtMS = static_cast<std::uint64_t>(*base::SystemWallClock().Now().UnixMillis());
  state.CleanupVersion = 1;
  state.CleanupBitmap = 15;
  // The return's commitment is audited, its opening reserved.
  const auto committedID = cat::MobileDetachAuditRecordID(attempt, cat::kReturnCommitted);
  const cat::MobileDetachAuditRecord audit{std::string(cat::kMobileDetachAuditDomain),
                                           attempt,
                                           state.BootGeneration,
                                           std::string(cat::kReturnCommitted),
                                           state.TargetDigest,
                                           state.CommittedAtMS};
  cat::MobileDetachAuditIndex index{std::string(cat::kMobileDetachAuditIndexDomain), 1, {}};
  index.Entries.push_back({committedID, attempt, std::string(cat::kReturnCommitted),
                           std::string(cat::kAuditCommitted), state.CommittedAtMS,
                           state.CommittedAtMS + cat::kMobileDetachRetentionMS});
  index.Entries.push_back({cat::MobileDetachAuditRecordID(attempt, cat::kReturnOpened), attempt,
                           std::string(cat::kReturnOpened), std::string(cat::kAuditReserved), 0,
                           0});
  cat::SortMobileDetachAuditEntries(index.Entries);
  cspvault::Transaction tx;
  tx.Puts.push_back(
      TESTKIT_MUST(cat::testing_util::RawPut(committedID, cat::kPurposeAuditLog, 1, audit)));
  tx.Puts.push_back(TESTKIT_MUST(cat::testing_util::RawPut(cat::MobileDetachAuditIndexRecordID(),
                                                           cat::kPurposeAuditLog, 2, index)));
  tx.Puts.push_back(TESTKIT_MUST(cat::testing_util::RawPut(
      cat::MobileDetachStateRecordID(), cat::kPurposeMobileDetachState, 1, state)));
  ASSERT_FALSE(store.Commit(tx));
}

attachsupervisor::AttachmentProposal RuntimeTest::Controller(std::uint8_t n) {
  auto p = attachsupervisor::testing_util::SampleProposal();
  p.ControllerIdentity = Filled<32>(n);
  return p;
}

}  // namespace runtime_test
}  // namespace cspcompanionruntime
