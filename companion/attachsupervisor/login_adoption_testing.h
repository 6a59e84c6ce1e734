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
#include "companion/csplogin/keys.h"
#include "companion/csplogin/secure_channel.h"
#include "companion/internal/csploginhandoff/handoff.h"
#include "mediaworker/continuous/testing/manual_clock.h"
#include "testkit/error_assert.h"

namespace attachsupervisor {

class LoginAdoptionTestPeer {
 public:
  // Before the supervisor is used: adoptions project on `clock`.
  static void SetLoginClock(CompanionSupervisor& s, std::shared_ptr<continuous::Clock> clock) {
    std::unique_lock lock(s.mu_);
    s.loginClock_ = std::move(clock);
  }
  static base::Result<AdoptedLogin> Adopt(CompanionSupervisor& s,
                                          const std::shared_ptr<csploginflow::ConnectedHandoff>& h,
                                          base::WallTime now, Route route) {
    return s.adoptCommittedLogin(h, now, nullptr, route);
  }
  static base::Result<AdoptedLogin> AdoptWithLease(
      CompanionSupervisor& s, const std::shared_ptr<ApplicationConnectionLease>& lease,
      const std::shared_ptr<csploginflow::ConnectedHandoff>& h,
      const std::function<base::WallTime()>& clock, Route route) {
    return s.adoptCommittedLoginWithLease(lease, h, clock, nullptr, route);
  }
  static void SetState(CompanionSupervisor& s, SupervisorState state) {
    std::unique_lock lock(s.mu_);
    s.state_ = state;
  }
  // Files `a` in the current boot's registry as the enrollment steps would.
  static void File(CompanionSupervisor& s, std::shared_ptr<AttachmentContext> a) {
    std::unique_lock lock(s.mu_);
    EXPECT_FALSE(s.attachments_->Add(std::move(a)));
    s.state_ = SupervisorState::kServing;
  }
  // A finalization lease on the one handle of the slot and generation, as
  // a Mobile detach would take it.
  static base::Result<std::shared_ptr<ChannelFinalizationLease>> Finalization(
      CompanionSupervisor& s, const AttachmentID& id, const ChannelSlotID& slot,
      std::uint64_t generation, base::WallTime now) {
    std::shared_lock lock(s.mu_);
    return s.applicationHandles_->acquireChannelFinalizationLocked(id, s.boot_, slot, generation,
                                                                   now);
  }
};

// An application runtime that records what it was told.
class RecordingRuntime final : public ApplicationChannelRuntime {
 public:
  explicit RecordingRuntime(attachsupervisor::ChannelKey key) : key_(key) {}
  void BeginDrain(base::WallTime deadline) override {
    std::lock_guard lock(mu_);
    ++drains_;
    deadline_ = deadline;
  }
  attachsupervisor::ChannelKey ChannelKey() const override { return key_; }
  void Close() override { ++closes; }

  int drains() const {
    std::lock_guard lock(mu_);
    return drains_;
  }
  base::WallTime deadline() const {
    std::lock_guard lock(mu_);
    return deadline_;
  }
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
inline csplogin::AuthorizationRecord LoginRecord() {
  csplogin::AuthorizationRecord r;
  r.ControllerPublicID = cspidentity::PublicID(123456789);
  r.Profile = "link_login_v1";
  r.RequestedGrantHash = Filled<32>(0x66);
  r.EndpointIdentity = Filled<32>(0x44);
  r.CompanionIdentity = Filled<32>(0x55);
  r.CompanionPublicID = cspidentity::PublicID(987654321);
  r.CompanionName = "Workstation";
  r.EffectiveCapabilities = {"exec.run", "fs.read"};
  r.Workspace = "default";
  r.AllowedRoots = {"/srv/data"};
  r.Quota = {4, 16, 1048576, 67108864};
  r.PrivilegeLevel = "standard";
  r.SupervisorRights = {"status"};
  r.Classifications = {{"exec.run", "free_execution"}, {"fs.read", "workspace_structured"}};
  r.GrantVersion = 3;
  r.Lifetime = "bounded";
  r.AuthorizationExpiryMS = kLoginNowMS + 3600000;
  r.AuthorizedAtMS = kLoginNowMS - 1000;
  r.IdleWindowMS = 600000;
  r.ReconnectWindowMS = 120000;
  r.ResumptionWindowMS = 900000;
  r.ConsentTranscriptHash = Filled<32>(0x5A);
  return r;
}

// Which login of which attachment, slot and generation.
struct LoginSpec {
  std::uint8_t attachment = 0xA1;
  std::uint8_t slot = 0xB1;
  std::uint64_t generation = 1;
  std::uint8_t channel = 0x42;  // the login channel identifier's bytes
  std::uint8_t retired = 0;
};

// A committed result for `boot` with a live secure channel of its own.
inline csploginflow::ConnectedChannelResult LoginResult(const BootGeneration& boot,
                                                        const LoginSpec& spec = {}) {
  csploginflow::ConnectedChannelResult r;
  const base::Bytes transcript(64, 0x7A);
  auto keys = csplogin::Derive(base::Bytes(64, spec.channel), transcript);
  EXPECT_TRUE(keys) << testkit::ErrorOf(keys);
  if (keys) {
    auto channel = csplogin::NewSecureChannel(csplogin::kRoleTarget, transcript, *keys);
    EXPECT_TRUE(channel) << testkit::ErrorOf(channel);
    if (channel) r.Channel = std::move(*channel);
  }
  r.ChannelID = Filled<32>(spec.channel);
  r.AttachmentID = Filled<32>(spec.attachment);
  if (spec.retired != 0) r.RetiredAttachmentID = Filled<32>(spec.retired);
  r.ChannelSlotID = Filled<32>(spec.slot);
  r.ChannelGeneration = spec.generation;
  r.BootGeneration = boot.bytes();
  r.TranscriptHash = Filled<64>(0x7A);
  r.ConsentRecordHash = Filled<32>(0xC1);
  r.EffectiveGrantDigest = Filled<32>(0xC2);
  r.ControllerIdentity = Filled<32>(0x33);
  r.Realm = "example.test";
  r.ControllerPublicID = cspidentity::PublicID(123456789);
  r.ControllerName = "Field Laptop";
  r.Authorization = LoginRecord();
  return r;
}

// The one-shot handoff of `result`, consumable at any time.
inline std::shared_ptr<csploginflow::ConnectedHandoff> Handoff(
    csploginflow::ConnectedChannelResult result) {
  return csploginhandoff::New<csploginflow::ConnectedChannelResult>(
      [](const csploginflow::ConnectedHandoff&, base::WallTime) { return true; },
      [](csploginflow::ConnectedChannelResult v) {
        if (v.Channel) v.Channel->Close();
      },
      std::move(result));
}

}  // namespace testing_util
}  // namespace attachsupervisor
