// The fixture the runtime's tests share (tests only): a scratch vault, the
// local gate and a runtime built over them whose lifecycle task ticks only
// when the test releases a tick.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "companion/attachsupervisor/attachment_context.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspfeature/gate.h"
#include "companion/cspsupervisor/consent_records.h"
#include "companion/cspvault/scratch_vault_testing.h"

namespace cspstartbridge {
class ControlTransport;
}  // namespace cspstartbridge

namespace cspcompanionruntime {
namespace runtime_test {

// The lifecycle's ticker as the test drives it: each WaitTick blocks until
// the test releases one tick or the runtime stops the task.
class SteppedTicks {
 public:
  std::unique_ptr<LifecycleTicker> Make();
  // How many lifecycle tasks asked for a ticker.
  int Made() const { return made_.load(); }

  // Waits until the task waits for a tick, then releases it; false when the
  // task ended instead.
  bool Tick();
  // Waits until the task has asked for `n` ticks in all.
  void WaitForWaits(int n);

 private:
  class ticker;

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> release_;  // under mu_
  int waits_ = 0;                  // under mu_
  std::atomic<int> made_{0};
  bool ended_ = false;  // under mu_
};

class RuntimeTest : public cspvault::ScratchVaultTest {
 protected:
  RuntimeTest();
  ~RuntimeTest() override;

  void SetUp() override;
  void TearDown() override;

  RuntimeClocks Clocks();
  // Writes the settings the next runtime loads.
  void StoreSettings(bool keepWaiting, bool pilot, std::uint64_t maximum);
  void Build(cspstartbridge::ControlTransport* transport = nullptr);
  // What a return the previous run left half done leaves in the vault: the
  // state "RETURNING" (cleanup bitmap 15), the return's commitment audited,
  // its opening reserved.
  void WriteHalfFinishedReturn();
  static attachsupervisor::AttachmentProposal Controller(std::uint8_t n);

  cspfeature::Gate gate;
  SteppedTicks ticks;
  cspsupervisor::EffectiveConsent consent;
  std::shared_ptr<Runtime> runtime;
};

}  // namespace runtime_test
}  // namespace cspcompanionruntime
