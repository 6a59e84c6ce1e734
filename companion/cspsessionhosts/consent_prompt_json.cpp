#include "companion/cspsessionhosts/consent_prompt_json.h"

#include <cinttypes>
#include <cstdio>
#include <span>

#include "companion/attachsupervisor/vocabulary.h"
#include "companion/csplocalaccess/presentation_card.h"
#include "companion/cspwire/json_writer.h"

namespace cspsessionhosts {

namespace {

using cspwire::JSONWriter;

void bytes(JSONWriter& w, std::span<const std::uint8_t> b) {
  w.BeginArray();
  for (std::uint8_t v : b) w.Uint(v);
  w.EndArray();
}

void list(JSONWriter& w, const std::vector<std::string>& texts) {
  if (texts.empty()) {
    w.Null();
    return;
  }
  w.StringArray(texts);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil(std::int64_t days, std::int64_t& y, unsigned& m, unsigned& d) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

std::string rfc3339(bool zero, std::int64_t unixNanos) {
  if (zero) return "0001-01-01T00:00:00Z";
  std::int64_t secs = unixNanos / 1'000'000'000;
  std::int64_t nanos = unixNanos % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  std::int64_t days = secs / 86400;
  std::int64_t rest = secs % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02u-%02uT%02d:%02d:%02d", y, m, d,
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  std::string out(buf);
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09" PRId64, nanos);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out + "Z";
}

void wallTime(JSONWriter& w, base::WallTime t) {
  auto nanos = t.UnixNanos();
  w.String(rfc3339(t.IsZero() || !nanos, nanos ? *nanos : 0));
}

void duration(JSONWriter& w, base::Duration d) {
  w.Int(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

void offer(JSONWriter& w, const cspjoinflow::OfferSummary& o) {
  w.BeginObject();
  w.Key("OfferID");
  bytes(w, o.OfferID);
  w.Key("AgentPublicID");
  w.Uint(o.AgentPublicID.value());
  w.Key("AgentDisplayName");
  w.String(o.AgentDisplayName);
  w.Key("AgentFingerprint");
  bytes(w, o.AgentFingerprint);
  w.Key("CompanionPublicID");
  w.Uint(o.CompanionPublicID.value());
  w.Key("CompanionDisplayName");
  w.String(o.CompanionDisplayName);
  w.Key("CompanionFingerprint");
  bytes(w, o.CompanionFingerprint);
  w.Key("RequestedGrantDigest");
  bytes(w, o.RequestedGrantDigest);
  w.Key("EffectiveGrantDigest");
  bytes(w, o.EffectiveGrantDigest);
  w.Key("ExpiresAt");
  w.String(rfc3339(o.ExpiresAt.IsZero(), o.ExpiresAt.UnixNanos()));
  w.Key("Mode");
  w.String(o.Mode);
  w.Key("HasPresentation");
  w.Bool(o.HasPresentation);
  w.Key("PresentationSHA256");
  bytes(w, o.PresentationSHA256);
  w.Key("HasCustomerRuntimePolicy");
  w.Bool(o.HasCustomerRuntimePolicy);
  w.EndObject();
}

void loginOffer(JSONWriter& w, const csploginflow::OfferSummary& o) {
  w.BeginObject();
  w.Key("OfferID");
  bytes(w, o.OfferID);
  w.Key("AttachmentID");
  bytes(w, o.AttachmentID);
  w.Key("RetiredAttachmentID");
  bytes(w, o.RetiredAttachmentID);
  w.Key("ChannelSlotID");
  bytes(w, o.ChannelSlotID);
  w.Key("Generation");
  w.Uint(o.Generation);
  w.Key("LocalYRequired");
  w.Bool(o.LocalYRequired);
  w.Key("ExpiresAt");
  wallTime(w, o.ExpiresAt);
  w.EndObject();
}

void candidate(JSONWriter& w, const CooperativeCandidateOverview& c) {
  w.BeginObject();
  w.Key("AttachmentID");
  bytes(w, c.AttachmentID);
  w.Key("BootGeneration");
  bytes(w, c.BootGeneration);
  w.Key("ControllerName");
  w.String(c.ControllerName);
  w.Key("ControllerPublicID");
  w.Uint(c.ControllerPublicID);
  w.Key("ControllerIdentity");
  bytes(w, c.ControllerIdentity);
  w.Key("ControllerFingerprint");
  bytes(w, c.ControllerFingerprint);
  w.Key("Realm");
  w.String(c.Realm);
  w.Key("Profile");
  w.String(c.Profile);
  w.Key("RequestedGrantHash");
  bytes(w, c.RequestedGrantHash);
  w.Key("EffectiveGrantHash");
  bytes(w, c.EffectiveGrantHash);
  w.Key("ConsentRecordHash");
  bytes(w, c.ConsentRecordHash);
  w.Key("ConsentTranscriptHash");
  bytes(w, c.ConsentTranscriptHash);
  w.Key("GrantVersion");
  w.Uint(c.GrantVersion);
  w.Key("PrivilegeLevel");
  w.String(c.PrivilegeLevel);
  w.Key("EndpointIdentity");
  bytes(w, c.EndpointIdentity);
  w.Key("CompanionIdentity");
  bytes(w, c.CompanionIdentity);
  w.Key("CompanionPublicID");
  w.Uint(c.CompanionPublicID);
  w.Key("CompanionName");
  w.String(c.CompanionName);
  w.Key("Capabilities");
  list(w, c.Capabilities);
  w.Key("Workspace");
  w.String(c.Workspace);
  w.Key("AllowedRoots");
  list(w, c.AllowedRoots);
  w.Key("Quota");
  w.BeginObject();
  w.Key("MaximumProcesses");
  w.Uint(c.Quota.MaximumProcesses);
  w.Key("MaximumQueuedCalls");
  w.Uint(c.Quota.MaximumQueuedCalls);
  w.Key("MaximumOutputBytes");
  w.Uint(c.Quota.MaximumOutputBytes);
  w.Key("MaximumArtifactBytes");
  w.Uint(c.Quota.MaximumArtifactBytes);
  w.EndObject();
  w.Key("IdleWindow");
  duration(w, c.IdleWindow);
  w.Key("ReconnectWindow");
  duration(w, c.ReconnectWindow);
  w.Key("ResumptionWindow");
  duration(w, c.ResumptionWindow);
  w.Key("SupervisorRights");
  list(w, c.SupervisorRights);
  w.Key("RevocationRights");
  list(w, c.RevocationRights);
  w.Key("GlobalResourceRights");
  list(w, c.GlobalResourceRights);
  w.Key("Classifications");
  if (c.Classifications.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& k : c.Classifications) {
      w.BeginObject();
      w.Key("Capability");
      w.String(k.Capability);
      w.Key("Class");
      w.String(k.Class);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("Lifetime");
  w.String(c.Lifetime);
  w.Key("AuthorizationExpiry");
  wallTime(w, c.AuthorizationExpiry);
  w.Key("AuthorizedAt");
  wallTime(w, c.AuthorizedAt);
  w.EndObject();
}

void attachmentOverview(JSONWriter& w, const attachsupervisor::AttachmentOverview& a) {
  w.BeginObject();
  w.Key("ID");
  bytes(w, a.ID.bytes());
  w.Key("State");
  w.String(attachsupervisor::String(a.State));
  w.Key("ControllerName");
  w.String(a.ControllerName);
  w.Key("ControllerPublicID");
  w.Uint(a.ControllerPublicID.value());
  w.Key("Profile");
  w.String(a.Profile);
  w.Key("PrivilegeLevel");
  w.String(a.PrivilegeLevel);
  w.Key("Capabilities");
  list(w, a.Capabilities);
  w.Key("SupervisorRights");
  list(w, a.SupervisorRights);
  w.Key("RevocationRights");
  list(w, a.RevocationRights);
  w.Key("GlobalResourceRights");
  list(w, a.GlobalResourceRights);
  w.EndObject();
}

void cooperative(JSONWriter& w, const CooperativeAdmissionPrompt* p) {
  if (p == nullptr) {
    w.Null();
    return;
  }
  w.BeginObject();
  w.Key("Overview");
  w.BeginObject();
  w.Key("Enabled");
  w.Bool(p->Overview.Enabled);
  w.Key("MaximumAttachments");
  w.Int(p->Overview.MaximumAttachments);
  w.Key("ActiveAttachments");
  if (p->Overview.ActiveAttachments.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& a : p->Overview.ActiveAttachments) attachmentOverview(w, a);
    w.EndArray();
  }
  w.Key("SecondControllerWarningRequired");
  w.Bool(p->Overview.SecondControllerWarningRequired);
  w.Key("WarningCode");
  w.String(p->Overview.WarningCode);
  w.EndObject();
  w.Key("Candidate");
  candidate(w, p->Candidate);
  // The confirmation is a capability of this process: only its presence.
  w.Key("Confirmation");
  if (p->Confirmation) {
    w.BeginObject();
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
}

}  // namespace

std::string CooperativeCandidateOverviewJSON(const CooperativeCandidateOverview& c) {
  std::string out;
  JSONWriter w(out);
  candidate(w, c);
  return out;
}

std::string CooperativeAdmissionPromptJSON(const CooperativeAdmissionPrompt* p) {
  std::string out;
  JSONWriter w(out);
  cooperative(w, p);
  return out;
}

std::string JoinConsentPromptJSON(const JoinConsentPrompt& p) {
  std::string out;
  JSONWriter w(out);
  w.BeginObject();
  if (p.Card) {
    // The prompt leaves an empty image out, like an absent one.
    csplocalaccess::PresentationCard card = p.Card->Clone();
    if (card.AvatarPNG && card.AvatarPNG->empty()) card.AvatarPNG.reset();
    if (card.CompanyLogoPNG && card.CompanyLogoPNG->empty()) card.CompanyLogoPNG.reset();
    w.Key("card");
    w.Raw(csplocalaccess::CardJSON(card));
  }
  w.Key("Offer");
  offer(w, p.Offer);
  w.Key("SAS");
  w.String(p.SAS);
  w.Key("Transcript");
  bytes(w, p.Transcript);
  w.Key("Candidate");
  candidate(w, p.Candidate);
  w.Key("Cooperative");
  cooperative(w, p.Cooperative ? &*p.Cooperative : nullptr);
  w.Key("Reconciliation");
  w.Bool(p.Reconciliation);
  w.Key("OtherConnections");
  w.Int(p.OtherConnections);
  w.EndObject();
  return out;
}

std::string LoginConsentPromptJSON(const LoginConsentPrompt& p) {
  std::string out;
  JSONWriter w(out);
  w.BeginObject();
  w.Key("Offer");
  loginOffer(w, p.Offer);
  w.Key("Candidate");
  candidate(w, p.Candidate);
  w.Key("Cooperative");
  cooperative(w, p.Cooperative ? &*p.Cooperative : nullptr);
  w.Key("OtherConnections");
  w.Int(p.OtherConnections);
  w.EndObject();
  return out;
}

}  // namespace cspsessionhosts
