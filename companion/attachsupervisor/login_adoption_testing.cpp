#include "companion/attachsupervisor/login_adoption_testing.h"

#include "companion/csplogin/keys.h"
#include "companion/internal/csploginhandoff/handoff.h"

namespace attachsupervisor {

void LoginAdoptionTestPeer::SetLoginClock(CompanionSupervisor& s,
                                          std::shared_ptr<continuous::Clock> clock) {
  std::unique_lock lock(s.mu_);
  s.loginClock_ = std::move(clock);
}

base::Result<AdoptedLogin> LoginAdoptionTestPeer::Adopt(
    CompanionSupervisor& s, const std::shared_ptr<csploginflow::ConnectedHandoff>& h,
    base::WallTime now, Route route) {
  return s.adoptCommittedLogin(h, now, nullptr, route);
}

base::Result<AdoptedLogin> LoginAdoptionTestPeer::AdoptWithLease(
    CompanionSupervisor& s, const std::shared_ptr<ApplicationConnectionLease>& lease,
    const std::shared_ptr<csploginflow::ConnectedHandoff>& h,
    const std::function<base::WallTime()>& clock, Route route) {
  return s.adoptCommittedLoginWithLease(lease, h, clock, nullptr, route);
}

void LoginAdoptionTestPeer::SetState(CompanionSupervisor& s, SupervisorState state) {
  std::unique_lock lock(s.mu_);
  s.state_ = state;
}

void LoginAdoptionTestPeer::File(CompanionSupervisor& s, std::shared_ptr<AttachmentContext> a) {
  std::unique_lock lock(s.mu_);
  EXPECT_FALSE(s.attachments_->Add(std::move(a)));
  s.state_ = SupervisorState::kServing;
}

base::Result<std::shared_ptr<ChannelFinalizationLease>> LoginAdoptionTestPeer::Finalization(
    CompanionSupervisor& s, const AttachmentID& id, const ChannelSlotID& slot,
    std::uint64_t generation, base::WallTime now) {
  std::shared_lock lock(s.mu_);
  return s.applicationHandles_->acquireChannelFinalizationLocked(id, s.boot_, slot, generation,
                                                                 now);
}

void RecordingRuntime::BeginDrain(base::WallTime deadline) {
  std::lock_guard lock(mu_);
  ++drains_;
  deadline_ = deadline;
}

int RecordingRuntime::drains() const {
  std::lock_guard lock(mu_);
  return drains_;
}

base::WallTime RecordingRuntime::deadline() const {
  std::lock_guard lock(mu_);
  return deadline_;
}

namespace testing_util {

csplogin::AuthorizationRecord LoginRecord() {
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

csploginflow::ConnectedChannelResult LoginResult(const BootGeneration& boot,
                                                 const LoginSpec& spec) {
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

std::shared_ptr<csploginflow::ConnectedHandoff> Handoff(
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
