// Test support for CompanionSupervisor (tests only): fake durable
// dependencies, a peer that puts attachments and channels into a boot the way
// the attachment operations would, and small runtime and connection doubles.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "companion/attachsupervisor/companion_supervisor.h"

namespace attachsupervisor {

class NullConsentPersistence final : public cspsupervisor::ConsentPersistence {
 public:
  base::Error CommitConsent(const cspsupervisor::ConsentRecord&, base::ByteView, const Hash32&,
                            const cspsupervisor::ConsentAudit&) override {
    return base::Error();
  }
  base::Error CommitDenial(const cspsupervisor::ConsentAudit&) override { return base::Error(); }
};

class NullJournalPersistence final : public cspsupervisor::JournalPersistence {
 public:
  base::Error CompareAndSwap(std::uint64_t, const cspsupervisor::OperationRecord&) override {
    return base::Error();
  }
  base::Result<cspsupervisor::OperationReservation> ReserveOperation(
      const cspsupervisor::OperationRecord& record, std::int64_t, bool) override {
    return cspsupervisor::OperationReservation{record, false};
  }
};

class FakeStartupLoader final : public MobileDetachStartupLoader {
 public:
  base::Result<MobileDetachStartupSnapshot> LoadMobileDetachStartup() override {
    if (fail) return base::Fail(fail);
    return snapshot;
  }
  MobileDetachStartupSnapshot snapshot{MobileGateState::kOpen, true, {}};
  base::Error fail;
};

class CountingConnection final : public ClosableConnection {
 public:
  void Close() override { ++closes; }
  std::atomic<int> closes{0};
};

class FakeRuntime final : public ApplicationChannelRuntime {
 public:
  explicit FakeRuntime(attachsupervisor::ChannelKey key) : key_(key) {}
  void BeginDrain(base::WallTime) override { ++drains; }
  attachsupervisor::ChannelKey ChannelKey() const override { return key_; }
  void Close() override { ++closes; }
  std::atomic<int> drains{0};
  std::atomic<int> closes{0};

 private:
  const attachsupervisor::ChannelKey key_;
};

// One connected attachment of the current boot with one bound channel.
struct ServedAttachment {
  std::shared_ptr<AttachmentContext> Attachment;
  std::shared_ptr<attachsupervisor::Channel> Channel;
  ChannelSlotID Slot;
};

class CompanionSupervisorTestPeer {
 public:
  // New with `wall` as the clock that dates the journal's retention.
  static base::Result<std::shared_ptr<CompanionSupervisor>> NewAt(
      base::WallClock& wall, const cspfeature::Gate* gate, bool keepWaiting,
      cspsupervisor::ConsentPersistence* consent, cspsupervisor::JournalPersistence* journal,
      MobileDetachStartupLoader* startup);

  // Files a connected attachment (consent `consent`) with channel `id`
  // BOUND in slot `id`, generation 1, and puts the supervisor in "SERVING".
  static ServedAttachment Serve(
      CompanionSupervisor& s, std::uint8_t id,
      const cspsupervisor::EffectiveConsent& consent = testing_util::CompleteConsent());

  // As Serve, for an attachment of `proposal` (its controller and realm),
  // with the channel's handle installed; the handle's key is returned beside.
  static std::pair<ServedAttachment, ChannelKey> ServeProposal(
      CompanionSupervisor& s, std::uint8_t id, const AttachmentProposal& proposal,
      const cspsupervisor::EffectiveConsent& consent);

  // Files attachment `id` of the current boot as the admissions would: in
  // "AWAITING_LOCAL_Y", or "AUTHORIZED_AWAITING_CHANNEL" holding `consent`;
  // the supervisor goes to "SERVING".
  static std::shared_ptr<AttachmentContext> File(CompanionSupervisor& s, std::uint8_t id,
                                                 const cspsupervisor::EffectiveConsent* consent);
  // The locks producer retirement tries, in its order after the supervisor's.
  static std::vector<std::mutex*> RetirementLocks(CompanionSupervisor& s);
  static base::WriterPreferringMutex& Lock(CompanionSupervisor& s) { return s.mu_; }

  static std::shared_ptr<ApplicationHandleRegistry> Handles(CompanionSupervisor& s);
  static std::shared_ptr<ChannelLifecycleRegistry> Channels(CompanionSupervisor& s);
  static std::shared_ptr<ResourceLedger> Ledger(CompanionSupervisor& s);

  // AcquireDirectCompanionFinalization's call: under the shared lock.
  static base::Result<std::shared_ptr<ChannelFinalizationLease>> AcquireFinalization(
      CompanionSupervisor& s, const ServedAttachment& a, base::WallTime now);

  static std::shared_ptr<AuthenticatedContextRegistry> Contexts(CompanionSupervisor& s);
  static void SetGateGeneration(CompanionSupervisor& s, std::uint64_t generation);
  static void SetLastAdmissionID(CompanionSupervisor& s, std::uint64_t id);

  static void SetGate(CompanionSupervisor& s, MobileGateState state);
  static void SetReturnCompletionInFlight(CompanionSupervisor& s,
                                          std::shared_ptr<base::Signal> signal);
  // What the return completion does as it ends.
  static void EndReturnCompletion(CompanionSupervisor& s);

  // The number of terminal closes waiting on the handle's binding.
  static std::uint64_t TerminalWaiters(CompanionSupervisor& s, const ChannelKey& key);
};

namespace testing_util {

inline base::WallTime At(std::int64_t ms) { return base::WallTime::FromUnixMillis(ms); }
// Before CompleteConsent's expiry.
inline base::WallTime Now() { return At(1750000100000); }

// Spins (yielding) until `done` holds; a bound only for a failing test.
template <typename Pred>
bool EventuallyTrue(Pred done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// Waits for `f`; a call that has not returned after `bound` is reported as
// hung and ends the test program, since its threads cannot be joined.
template <typename T>
T Watchdog(std::future<T>& f, const char* what,
           std::chrono::seconds bound = std::chrono::seconds(60)) {
  if (f.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not complete within " << bound.count() << " s";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return f.get();
}

}  // namespace testing_util
}  // namespace attachsupervisor
