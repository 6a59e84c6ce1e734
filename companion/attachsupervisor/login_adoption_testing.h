// Test support for committed login adoption (tests only): committed login
// results as the login flow hands them over, their one-shot handoffs, a
// runtime that records its drain deadline, and a peer that reaches the
// adoption's clock and its private entry shapes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "companion/attachsupervisor/login_adoption.h"
#include "companion/csplogin/secure_channel.h"
#include "mediaworker/continuous/testing/manual_clock.h"
#include "testkit/error_assert.h"

namespace attachsupervisor {

class LoginAdoptionTestPeer {
 public:
  // Before the supervisor is used: adoptions project on `clock`.
  static void SetLoginClock(CompanionSupervisor& s, std::shared_ptr<continuous::Clock> clock);
  static base::Result<AdoptedLogin> Adopt(CompanionSupervisor& s,
                                          const std::shared_ptr<csploginflow::ConnectedHandoff>& h,
                                          base::WallTime now, Route route);
  static base::Result<AdoptedLogin> AdoptWithLease(
      CompanionSupervisor& s, const std::shared_ptr<ApplicationConnectionLease>& lease,
      const std::shared_ptr<csploginflow::ConnectedHandoff>& h,
      const std::function<base::WallTime()>& clock, Route route);
  static void SetState(CompanionSupervisor& s, SupervisorState state);
  // Files `a` in the current boot's registry as the enrollment steps would.
  static void File(CompanionSupervisor& s, std::shared_ptr<AttachmentContext> a);
  // A finalization lease on the one handle of the slot and generation, as
  // a Mobile detach would take it.
  static base::Result<std::shared_ptr<ChannelFinalizationLease>> Finalization(
      CompanionSupervisor& s, const AttachmentID& id, const ChannelSlotID& slot,
      std::uint64_t generation, base::WallTime now);
};

// An application runtime that records what it was told.
class RecordingRuntime final : public ApplicationChannelRuntime {
 public:
  explicit RecordingRuntime(attachsupervisor::ChannelKey key) : key_(key) {}
  void BeginDrain(base::WallTime deadline) override;
  attachsupervisor::ChannelKey ChannelKey() const override { return key_; }
  void Close() override { ++closes; }

  int drains() const;
  base::WallTime deadline() const;
  std::atomic<int> closes{0};

 private:
  const attachsupervisor::ChannelKey key_;
  mutable std::mutex mu_;
  int drains_ = 0;
  base::WallTime deadline_;
};

namespace testing_util {

// The adoption's wall time in the tests; the record's grant runs one hour.
inline constexpr std::int64_t kLoginNowMS = 1750000100000;
inline base::WallTime LoginNow() { return base::WallTime::FromUnixMillis(kLoginNowMS); }

// The grant of a committed login, valid at LoginNow().
csplogin::AuthorizationRecord LoginRecord();

// Which login of which attachment, slot and generation.
struct LoginSpec {
  std::uint8_t attachment = 0xA1;
  std::uint8_t slot = 0xB1;
  std::uint64_t generation = 1;
  std::uint8_t channel = 0x42;  // the login channel identifier's bytes
  std::uint8_t retired = 0;
};

// A committed result for `boot` with a live secure channel of its own.
csploginflow::ConnectedChannelResult LoginResult(const BootGeneration& boot,
                                                 const LoginSpec& spec = {});

// The one-shot handoff of `result`, consumable at any time.
std::shared_ptr<csploginflow::ConnectedHandoff> Handoff(
    csploginflow::ConnectedChannelResult result);

}  // namespace testing_util
}  // namespace attachsupervisor
