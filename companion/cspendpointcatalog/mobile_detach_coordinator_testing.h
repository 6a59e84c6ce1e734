// For this package's coordinator tests only: a product adapter that records
// the steps it is asked for and fails where it is told, its readiness lease,
// a stream source, and a world of one vault, one real supervisor (started
// over the vault's start-up loader, its registry rotated to the new boot)
// and the attachments it serves with their catalog streams.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/manual_clock.h"
#include "companion/attachsupervisor/mobile_detach_testing.h"
#include "companion/cspendpointcatalog/mobile_detach_coordinator.h"
#include "companion/cspendpointcatalog/mobile_detach_testing.h"

namespace cspendpointcatalog::testing_util {

// The coordinator's wall time in these tests: inside the supervisor test
// consent's validity.
inline constexpr std::int64_t kCoordinatorMS = 1750000100000;

// What the fakes were asked, in order ("stage", "cleanup 0", "revalidate",
// "commit", "release").
class CallLog {
 public:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Count(const std::string& call) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class FakeReadiness final : public MobileReturnReadinessLease {
 public:
  FakeReadiness(CallLog& log, std::function<base::Error(int)> revalidate)
      : log_(log), revalidate_(std::move(revalidate)) {}
  void Commit() override { log_.Add("commit"); }
  void Release() override { log_.Add("release"); }
  // `revalidate` is given the number of this call (1 for the effect's, 2 for
  // the completion's).
  base::Error Revalidate(const base::Context*, const BootGeneration& boot) override {
    log_.Add("revalidate");
    lastBoot = boot;
    const int n = ++calls_;
    return revalidate_ ? revalidate_(n) : base::Error();
  }
  BootGeneration lastBoot{};

 private:
  CallLog& log_;
  std::function<base::Error(int)> revalidate_;
  std::atomic<int> calls_{0};
};

inline const base::FixedError ErrFakeCleanup{"fake product clean-up failed"};
inline const base::FixedError ErrFakeStage{"fake product staging failed"};
inline const base::FixedError ErrFakeReadiness{"fake product no longer ready"};

// Records each step, fails clean-up calls numbered in `failCalls` (1 for the
// first call), and stages with a FakeReadiness. `onCleanup` and
// `revalidate` run inside the calls, for observation or a crash.
class FakeProductAdapter final : public MobileDetachProductAdapter {
 public:
  base::Error ApplyMobileDetachCleanup(const base::Context*,
                                       const MobileDetachProductCleanup& cleanup) override {
    log.Add("cleanup " + std::to_string(cleanup.Step));
    const int n = ++cleanupCalls;
    if (onCleanup) onCleanup(cleanup);
    if (std::find(failCalls.begin(), failCalls.end(), n) != failCalls.end()) return ErrFakeCleanup;
    return base::Error();
  }
  std::uint64_t MobileDetachCleanupVersion() override { return version; }
  base::Result<std::shared_ptr<MobileReturnReadinessLease>> StageMobileReturn(
      const base::Context*, const BootGeneration& boot) override {
    log.Add("stage");
    stagedBoot = boot;
    if (onStage) onStage();
    if (stageFails) return base::Fail(ErrFakeStage);
    if (stageNothing) return std::shared_ptr<MobileReturnReadinessLease>();
    return std::shared_ptr<MobileReturnReadinessLease>(
        std::make_shared<FakeReadiness>(log, revalidate));
  }

  CallLog log;
  std::uint64_t version = 1;
  std::vector<int> failCalls;
  std::atomic<int> cleanupCalls{0};
  std::function<void(const MobileDetachProductCleanup&)> onCleanup;
  std::function<void()> onStage;
  std::function<base::Error(int)> revalidate;
  bool stageFails = false;
  bool stageNothing = false;
  BootGeneration stagedBoot{};
};

class FakeStreamSource final : public MobileDetachStreamSource {
 public:
  base::Result<std::vector<VaultStream*>> CurrentMobileDetachStreams(
      const BootGeneration&) override {
    if (onCall) onCall();
    if (fail) return base::Fail(fail);
    std::lock_guard lock(mu);
    return streams;
  }
  std::mutex mu;
  std::vector<VaultStream*> streams;
  base::Error fail;
  std::function<void()> onCall;
};

// An authoritative detach-ready confirmation of the stream's current catalog
// naming channel slot `slot` (all bytes) at generation 1.
inline void ConfirmOnSlot(VaultStream& stream, std::uint8_t slot, base::WallTime now) {
  MakeDetachReady(stream, now, slot);
}

inline std::string MobileEndpoint(const cspvault::Store& store, const AttachmentID& a,
                                  const BootGeneration& b) {
  auto graph = loadGraph(store, a, b);
  if (!graph || !graph->exists) return "absent";
  for (const Entry& e : graph->state.Entries)
    if (e.Endpoint == "mobile") return e.State;
  return "";
}

// The persistent state as "none" or "<state> <bitmap>".
inline std::string PersistentState(const cspvault::Store& store) {
  auto snapshot = LoadMobileDetachVaultSnapshot(store);
  if (!snapshot) return "unreadable: " + snapshot.error().Message();
  if (!snapshot->StateRecord) return "none";
  return snapshot->StateRecord->State + " " + std::to_string(snapshot->StateRecord->CleanupBitmap);
}

inline std::string GateName(attachsupervisor::MobileGateState s) {
  return std::string(attachsupervisor::String(s));
}

// One run of the companion over `store`: a supervisor started on a manual
// continuous clock with the vault's start-up loader, the lifecycle registry
// recovered for its boot, and the coordinator over a fake stream source and
// product adapter. Members the supervisor refers to come first.
class CoordinatorRun {
 public:
  explicit CoordinatorRun(cspvault::Store vault) : store(std::move(vault)), loader(store) {
    sup = attachsupervisor::MobileDetachTestPeer::Started(clock, &gate, &consent, &journal, &loader,
                                                          {&blocker});
    if (!sup) return;
    boot = sup->BootGeneration().bytes();
    startError = RecoverVaultLifecycleAfterExclusiveRestart(store, Time(), boot);
    auto made =
        NewMobileDetachCoordinator(sup, store, &source, &product, [this] { return Time(); });
    EXPECT_TRUE(made) << testkit::ErrorOf(made);
    if (made) coordinator = std::move(*made);
  }
  CoordinatorRun(const CoordinatorRun&) = delete;
  CoordinatorRun& operator=(const CoordinatorRun&) = delete;
  ~CoordinatorRun() {
    coordinator.reset();
    if (sup) (void)sup->EmergencyStop("local_runtime_stop");
    streams.clear();
  }

  base::WallTime Time() const { return base::WallTime::FromUnixMillis(nowMS.load()); }

  // Attachment `id` served on its direct channel (slot `id`, generation 1)
  // with an application handle, and its catalog stream with "companion" and
  // "mobile" available and confirmed on that channel.
  VaultStream* Serve(std::uint8_t id) {
    served.push_back(attachsupervisor::CompanionSupervisorTestPeer::Serve(*sup, id));
    const auto& a = served.back();
    auto key = attachsupervisor::CompanionSupervisorTestPeer::Handles(*sup)->Install(
        a.Attachment->ID, a.Channel->ID, nullptr);
    EXPECT_TRUE(key) << testkit::ErrorOf(key);
    auto stream = TESTKIT_MUST(NewVaultStream(store, Attachment(id), boot, Time()));
    EXPECT_TRUE(stream->Publish("companion", kStateAvailable, kReasonTransportRestored, Time()));
    EXPECT_TRUE(stream->Publish("mobile", kStateAvailable, kReasonTransportRestored, Time()));
    ConfirmOnSlot(*stream, id, Time());
    streams.push_back(std::move(stream));
    std::lock_guard lock(source.mu);
    source.streams.push_back(streams.back().get());
    return streams.back().get();
  }

  // A fresh confirmation of every stream's current catalog, as the phone's
  // controller makes one before it is brought back.
  void ConfirmAll() {
    for (std::size_t i = 0; i < streams.size(); ++i)
      ConfirmOnSlot(*streams[i], streams[i]->attachment()[0], Time());
  }

  base::Error DetachNow(const base::Context* ctx) {
    auto handle = coordinator->PrepareLocalAction();
    if (!handle) return handle.error();
    return coordinator->Detach(ctx, *handle);
  }
  base::Error ReturnNow(const base::Context* ctx) {
    auto handle = coordinator->PrepareLocalReturn();
    if (!handle) return handle.error();
    return coordinator->Return(ctx, *handle);
  }

  std::string Gate() const { return GateName(sup->MobileGateSnapshot().State); }
  std::uint64_t GateGeneration() const { return sup->MobileGateSnapshot().Generation; }

  cspvault::Store store;
  base::ManualContinuousClock clock{base::ContinuousTime::FromNanos(1'000'000'000)};
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  attachsupervisor::NullConsentPersistence consent;
  attachsupervisor::NullJournalPersistence journal;
  attachsupervisor::FakeDurableBlocker blocker;
  SupervisorMobileDetachStartupLoader loader;
  FakeStreamSource source;
  FakeProductAdapter product;
  std::atomic<std::int64_t> nowMS{kCoordinatorMS};
  std::shared_ptr<attachsupervisor::CompanionSupervisor> sup;
  BootGeneration boot{};
  base::Error startError;
  std::unique_ptr<MobileDetachCoordinator> coordinator;
  std::vector<attachsupervisor::ServedAttachment> served;
  std::vector<std::unique_ptr<VaultStream>> streams;
};

}  // namespace cspendpointcatalog::testing_util
