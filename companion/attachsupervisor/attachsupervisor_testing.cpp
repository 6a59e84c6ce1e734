#include "companion/attachsupervisor/attachsupervisor_testing.h"

#include <ostream>
#include <shared_mutex>

namespace attachsupervisor {

bool operator==(const ContextFields& a, const ContextFields& b) {
  auto resources = [](const AttachmentResources& r) {
    return std::tie(r.Workspace, r.ShellContextID, r.QueueID, r.SecretScopeID);
  };
  const bool consent = a.Consent.has_value() == b.Consent.has_value() &&
                       (!a.Consent || Tie(*a.Consent) == Tie(*b.Consent));
  return a.State == b.State && consent && a.Channels == b.Channels &&
         a.DetachedUntil == b.DetachedUntil && a.TerminalReason == b.TerminalReason &&
         resources(a.Resources) == resources(b.Resources) && a.Maintenance == b.Maintenance;
}

void PrintTo(const ContextFields& f, std::ostream* os) {
  *os << String(f.State) << (f.Consent ? " with consent" : " without consent") << ", " << f.Channels
      << " channels, reason \"" << f.TerminalReason << "\", workspace \"" << f.Resources.Workspace
      << "\"";
}

ContextFields AttachmentContextTestPeer::Fields(const AttachmentContext& c) {
  std::shared_lock lock(c.mu_);
  return {c.state_,          c.consent_,   c.channels_.Count(), c.detachedUntil_,
          c.terminalReason_, c.resources_, c.maintenance_.get()};
}

void AttachmentContextTestPeer::DropConsent(AttachmentContext& c) {
  std::unique_lock lock(c.mu_);
  c.consent_.reset();
}

void AttachmentContextTestPeer::FillResources(AttachmentContext& c) {
  std::unique_lock lock(c.mu_);
  c.resources_.Workspace = "workspace";
  c.resources_.QueueID.fill(0x0F);
}

namespace testing_util {

AttachmentID SampleAttachmentID() {
  AttachmentID::Array a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i + 1);
  return AttachmentID(a);
}

BootGeneration SampleBoot() {
  BootGeneration::Array a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(0x40 + i);
  return BootGeneration(a);
}

AttachmentProposal SampleProposal() {
  AttachmentProposal p;
  p.ControllerName = "Field Laptop";
  p.ControllerPublicID = cspidentity::PublicID(123456789);
  p.ControllerIdentity = Filled<32>(0x33);
  p.Realm = cspidentity::Realm("example.test");
  p.Profile = "link_login_v1";
  p.RequestedGrantHash = Filled<32>(0x66);
  return p;
}

ConsentRequest CommonRequest() {
  ConsentRequest r;
  r.EndpointIdentity = Filled<32>(0x44);
  r.CompanionIdentity = Filled<32>(0x55);
  r.CompanionPublicID = cspidentity::PublicID(987654321);
  r.CompanionName = "Workstation";
  r.Realm = cspidentity::Realm("example.test");
  r.Quota = {4, 16, 1048576, 67108864};
  r.PrivilegeLevel = "standard";
  r.Workspace = "default";
  r.AuthorizedAt = base::WallTime::FromUnixMillis(1750000000123);
  return r;
}

// The script's "minimal" request: no lists, no expiry, fractional windows.
ConsentRequest MinimalRequest() {
  using namespace std::chrono_literals;
  ConsentRequest r = CommonRequest();
  r.GrantVersion = 7;
  r.Lifetime = "until_local_revocation";
  r.IdleWindow = 1900us;
  r.ReconnectWindow = 300s;
  r.ResumptionWindow = 899999999999ns;
  r.CanonicalGrant = base::ToBytes(R"({"grant":"minimal"})");
  return r;
}

// The script's "full" request: every list, a bounded lifetime.
ConsentRequest FullRequest() {
  using namespace std::chrono_literals;
  ConsentRequest r = CommonRequest();
  r.EffectiveCapabilities = {"exec.run", "fs.read"};
  r.GrantVersion = 3;
  r.AllowedRoots = {"/srv/data", "/var/log"};
  r.Lifetime = "bounded";
  r.AuthorizationExpiry = base::WallTime::FromUnixMillis(1750003600000);
  r.IdleWindow = 600000500us;
  r.ReconnectWindow = 120000900us;
  r.SupervisorRights = {"status"};
  r.RevocationRights = {"revoke.self"};
  r.GlobalResourceRights = {"display"};
  r.Classifications = {{"exec.run", "free_execution"}, {"fs.read", "workspace_structured"}};
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b) r.CanonicalGrant.push_back(static_cast<std::uint8_t>(b));
  return r;
}

// A new attachment in "AWAITING_LOCAL_Y" holding kTranscript.
std::shared_ptr<AttachmentContext> AwaitingAttachment(AttachmentID id, BootGeneration boot) {
  auto a = newAttachment(id, boot, SampleProposal());
  EXPECT_TRUE(a) << a.error();
  if (!a) return nullptr;
  EXPECT_FALSE((*a)->beginAuthentication());
  EXPECT_FALSE((*a)->authenticationComplete(kTranscript));
  return *a;
}

// A complete consent bound to kTranscript.
cspsupervisor::EffectiveConsent CompleteConsent() {
  cspsupervisor::EffectiveConsent c;
  c.ConsentRecordHash = Filled<32>(0xC1);
  c.GrantHash = Filled<32>(0xC2);
  c.GrantVersion = 1;
  c.TranscriptHash = kTranscript;
  c.AuthorizedAt = base::WallTime::FromUnixMillis(1750000000000);
  c.Lifetime = "bounded";
  c.AuthorizationExpiry = base::WallTime::FromUnixMillis(1750000600000);
  c.Capabilities = {"exec.run"};
  return c;
}

// A channel of `attachment` bound to `consent`, moved to `state` through the
// channel's own transitions.
std::shared_ptr<Channel> ChannelFor(const AttachmentContext& attachment,
                                    const cspsupervisor::EffectiveConsent& consent, std::uint8_t id,
                                    ChannelState state) {
  ChannelBinding binding{consent.ConsentRecordHash, consent.GrantHash,
                         attachment.Proposal.ControllerIdentity, consent.TranscriptHash};
  auto c = std::make_shared<Channel>(ChannelID(Filled<16>(id)), attachment.ID,
                                     attachment.BootGeneration, Route::kDirectCompanion, binding);
  const ChannelState path[] = {ChannelState::kConnecting, ChannelState::kHandshaking,
                               ChannelState::kBound, ChannelState::kDraining};
  for (ChannelState s : path) {
    if (c->State() == state) break;
    EXPECT_FALSE(c->transition(s));
  }
  if (state == ChannelState::kClosed) {
    EXPECT_FALSE(c->transition(ChannelState::kClosed));
  }
  return c;
}

}  // namespace testing_util
}  // namespace attachsupervisor
