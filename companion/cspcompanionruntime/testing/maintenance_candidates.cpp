#include "companion/cspcompanionruntime/testing/maintenance_candidates.h"

#include <chrono>
#include <memory>

namespace cspcompanionruntime::testing {

cspsessionhosts::Hash32 filledHash(std::uint8_t b) {
  cspsessionhosts::Hash32 h;
  h.fill(b);
  return h;
}

cspsessionhosts::CooperativeCandidateOverview maintenanceJoinCandidate(
    cspcompanionrecords::MaintenanceInstant at, cspcompanionrecords::MaintenanceInstant until) {
  auto consent = cspsessionhosts::newMaintenanceProductConsent(at, until);
  cspsessionhosts::CooperativeCandidateOverview c;
  c.BootGeneration.fill(0x11);
  c.ControllerName = "Controller";
  c.ControllerPublicID = 123456789;
  c.ControllerIdentity = filledHash(0x21);
  c.ControllerFingerprint = c.ControllerIdentity;
  c.Realm = "realm.example";
  c.Profile = "link_join_v1";
  c.RequestedGrantHash = *cspsessionhosts::maintenanceGrantDigest();
  c.EffectiveGrantHash = c.RequestedGrantHash;
  c.ConsentTranscriptHash = filledHash(0x31);
  c.GrantVersion = consent->GrantVersion;
  c.PrivilegeLevel = consent->PrivilegeLevel;
  c.EndpointIdentity = filledHash(0x41);
  c.CompanionIdentity = filledHash(0x42);
  c.CompanionPublicID = 987654321;
  c.CompanionName = "Companion";
  c.Capabilities = consent->EffectiveCapabilities;
  c.Workspace = consent->Workspace;
  c.AllowedRoots = consent->AllowedRoots;
  c.Quota = consent->Quota;
  c.IdleWindow = consent->IdleWindow;
  c.ReconnectWindow = consent->ReconnectWindow;
  c.ResumptionWindow = consent->ResumptionWindow;
  c.Classifications = consent->Classifications;
  c.Lifetime = consent->Lifetime;
  c.AuthorizationExpiry = consent->AuthorizationExpiry;
  c.AuthorizedAt = consent->AuthorizedAt;
  return c;
}

cspsessionhosts::CooperativeCandidateOverview maintenanceLoginCandidate(
    cspcompanionrecords::MaintenanceInstant at, cspcompanionrecords::MaintenanceInstant until) {
  auto c = maintenanceJoinCandidate(at, until);
  c.AttachmentID = filledHash(0x51);
  c.ConsentRecordHash = filledHash(0x52);
  c.Profile = "link_login_v1";
  return c;
}

cspjoinflow::OfferSummary maintenanceReconciliationOffer(
    cspcompanionrecords::MaintenanceInstant at) {
  const auto atMS = std::chrono::floor<std::chrono::milliseconds>(at).time_since_epoch().count();
  cspjoinflow::OfferSummary o;
  o.OfferID = filledHash(0x61);
  o.AgentPublicID = cspidentity::PublicID(123456789);
  o.AgentDisplayName = "Controller";
  o.AgentFingerprint = filledHash(0x62);
  o.CompanionPublicID = cspidentity::PublicID(987654321);
  o.CompanionDisplayName = "Companion";
  o.CompanionFingerprint = filledHash(0x63);
  o.RequestedGrantDigest = *cspsessionhosts::maintenanceGrantDigest();
  o.EffectiveGrantDigest = o.RequestedGrantDigest;
  o.ExpiresAt = cspjoinflow::Time::FromWallTime(base::WallTime::FromUnixMillis(atMS + 60000));
  o.Mode = "RECONCILE_PREPARED";
  return o;
}

attachsupervisor::AttachmentOverview maintenanceActiveAttachment(
    attachsupervisor::AttachmentState state) {
  attachsupervisor::AttachmentOverview a;
  a.ID = attachsupervisor::AttachmentID(filledHash(0x71));
  a.State = state;
  a.ControllerName = "First";
  a.ControllerPublicID = cspidentity::PublicID(111111111);
  a.Profile = "link_login_v1";
  return a;
}

cspsessionhosts::CooperativeAdmissionPrompt maintenanceCooperativePrompt(
    const cspsessionhosts::CooperativeCandidateOverview& candidate) {
  cspsessionhosts::CooperativeAdmissionPrompt p;
  p.Overview.Enabled = true;
  p.Overview.MaximumAttachments = 2;
  p.Overview.ActiveAttachments = {
      maintenanceActiveAttachment(attachsupervisor::AttachmentState::kConnected)};
  p.Overview.SecondControllerWarningRequired = true;
  p.Overview.WarningCode = std::string(cspsessionhosts::kCooperativeWarningCode);
  p.Candidate = candidate;
  p.Confirmation = std::make_shared<cspsessionhosts::CooperativeAdmissionConfirmation>(
      nullptr, filledHash(0x81));
  return p;
}

}  // namespace cspcompanionruntime::testing
