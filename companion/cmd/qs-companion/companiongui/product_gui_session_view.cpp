// The product GUI session's one snapshot for the page and the window, and
// the approval and second-controller texts it shows.
#include "companion/cmd/qs-companion/companiongui/page_confirmation_requests.h"
#include "companion/cmd/qs-companion/companiongui/product_gui_session.h"
#include "companion/cmd/qs-companion/productconsole/console_consent_prompts.h"
#include "companion/cmd/qs-companion/productconsole/product_console.h"
#include "companion/cspsessionhosts/cooperative_admission.h"

namespace companiongui {

namespace {

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out.append(", ");
    out.append(s);
  }
  return out;
}

}  // namespace

std::string guiProductApprovalStatus(std::string_view status, base::WallTime expiry) {
  if (expiry.IsZero()) return std::string(status);
  return std::string(status) +
         " · Authorized until (local time): " + productconsole::formatProductConsentTime(expiry);
}

std::optional<guiCooperativeView> guiProductCooperativeViewFor(
    const std::optional<cspsessionhosts::CooperativeAdmissionPrompt>& prompt) {
  if (!prompt || prompt->Overview.ActiveAttachments.size() != 1) return std::nullopt;
  const auto& existing = prompt->Overview.ActiveAttachments.front();
  guiCooperativeView v;
  v.Pending = true;
  v.ExistingAgent = existing.ControllerName;
  v.Profile = existing.Profile;
  v.Privilege = existing.PrivilegeLevel;
  v.Capabilities = joined(existing.Capabilities);
  v.SupervisorRights = joined(existing.SupervisorRights);
  v.RevocationRights = joined(existing.RevocationRights);
  v.GlobalRights = joined(existing.GlobalResourceRights);
  v.NewAgent = prompt->Candidate.ControllerName;
  v.NewCapabilities = joined(prompt->Candidate.Capabilities);
  return v;
}

guiProductView productGUISession::View() const {
  std::lock_guard lock(mu_);
  guiProductView v;
  v.Enabled = true;
  v.CopyText = copyText_;
  v.Status = status_;
  v.Error = err_;
  const commandbase::connectionLocalStatus local = lifecycle_->localStatus();
  v.ExitPolicy = local.policy;
  v.Active = static_cast<int>(local.active);
  v.Parked = local.parked;
  v.Seen = local.seen;
  if (console_) {
    v.WormholeCode = console_->directInvitation().first;
    if (!v.WormholeCode.empty() && !v.Parked && v.Active == 0) v.Status = kGUICustomerReady;
  }
  if (v.Active > 0 && !v.Parked && !join_ && !login_) v.Status = kGUISessionActive;
  if (join_) {
    const auto& p = join_->prompt;
    v.JoinPending = true;
    v.Agent = p.Offer.AgentDisplayName;
    v.SAS = p.SAS;
    if (!p.Reconciliation)
      v.Status = guiProductApprovalStatus(v.Status, p.Candidate.AuthorizationExpiry);
    v.JoinDecision = p.Reconciliation ? "RECONCILE" : "JOIN";
    v.DecisionToken = join_->token;
    if (auto c = guiProductCooperativeViewFor(p.Cooperative)) v.Cooperative = *c;
  } else if (login_) {
    const auto& p = login_->prompt;
    v.LoginPending = true;
    v.Agent = p.Candidate.ControllerName;
    v.Status = guiProductApprovalStatus(v.Status, p.Candidate.AuthorizationExpiry);
    v.DecisionToken = login_->token;
    if (auto c = guiProductCooperativeViewFor(p.Cooperative)) v.Cooperative = *c;
  }
  return v;
}

}  // namespace companiongui
