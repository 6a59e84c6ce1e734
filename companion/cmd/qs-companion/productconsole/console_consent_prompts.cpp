#include "companion/cmd/qs-companion/productconsole/console_consent_prompts.h"

#include <chrono>
#include <ctime>

#include "companion/cmd/qs-companion/productconsole/product_console.h"
#include "companion/cspsessionhosts/cooperative_admission.h"
#include "companion/cspsessionhosts/join_host_types.h"
#include "companion/cspsessionhosts/login_host_types.h"
#include "companion/cspsessionhosts/maintenance_matchers.h"

namespace productconsole {

namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The window end on the grant's own scale; the zero instant (which no
// matcher accepts) when it has none.
cspcompanionrecords::MaintenanceInstant grantInstant(base::WallTime t) {
  const auto ms = t.UnixMillis();
  if (t.IsZero() || !ms) return {};
  return cspcompanionrecords::MaintenanceInstant(std::chrono::milliseconds(*ms));
}

base::Result<std::string> readAnswer(productLineReader& reader) {
  productConsoleLine line = reader.ReadString('\n');
  if (line.err) return base::Fail(line.err);
  return std::move(line.text);
}

// Asks `question` (no line feed) and reads the answer.
bool askFor(productLineReader& reader, std::ostream& out, std::string_view question,
            std::string_view word) {
  out << question;
  out.flush();
  return typedConsentWord(readAnswer(reader), word);
}

constexpr std::string_view kAccessLines =
    "Access: commands and files, with the current user's rights.\n"
    "Desktop viewing and remote input are included; QS Link may exchange clipboard text and images "
    "only when "
    "enabled there.\n"
    "This does not grant administrator permissions.\n";

ProductJoinConsent refusedJoin(const base::Error& err) { return {{}, {}, false, err}; }

}  // namespace

std::string formatProductConsentTime(base::WallTime t) {
  if (t.IsZero()) return {};
  const auto ms = t.UnixMillis();
  if (!ms) return {};
  const std::int64_t whole = *ms >= 0 ? *ms / 1000 : -((-*ms + 999) / 1000);
  const std::time_t seconds = static_cast<std::time_t>(whole);
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return {};
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%d.%m.%Y %H:%M %Z", &local);
  return std::string(text, n);
}

bool typedConsentWord(const base::Result<std::string>& line, std::string_view word) {
  return line.has_value() && trimmed(*line) == word;
}

void renderProductCooperativeWarning(std::ostream& out,
                                     const cspsessionhosts::CooperativeAdmissionPrompt& prompt) {
  if (prompt.Overview.ActiveAttachments.empty()) return;
  const auto& existing = prompt.Overview.ActiveAttachments.front();
  out << "WARNING: a second authenticated controller will share the same operating-system user.\n"
      << "Existing controller: " << existing.ControllerName << "\n"
      << "Existing profile: " << existing.Profile << "\n"
      << "Existing privilege: " << existing.PrivilegeLevel << "\n"
      << "Existing capabilities: " << joined(existing.Capabilities) << "\n"
      << "Existing supervisor rights: " << joined(existing.SupervisorRights) << "\n"
      << "Existing revocation rights: " << joined(existing.RevocationRights) << "\n"
      << "Existing global resource rights: " << joined(existing.GlobalResourceRights) << "\n"
      << "New controller: " << prompt.Candidate.ControllerName << "\n"
      << "New capabilities: " << joined(prompt.Candidate.Capabilities) << "\n"
      << "Maximum simultaneous controllers: 2\n";
}

ProductJoinConsent confirmProductJoin(const base::Context& ctx, productLineReader* reader,
                                      std::ostream& out, base::WallTime windowStart,
                                      base::WallTime windowEnd,
                                      const cspsessionhosts::JoinConsentPrompt& prompt) {
  if (ctx.Err() || reader == nullptr || prompt.SAS.empty())
    return refusedJoin(ErrProductJoinConfirmationUnavailable);
  const auto at = grantInstant(windowStart);
  const auto until = grantInstant(windowEnd);

  if (prompt.Reconciliation) {
    if (!cspsessionhosts::MaintenanceProductReconciliationOfferMatches(at, until, prompt.Offer) ||
        prompt.Cooperative.has_value()) {
      return refusedJoin(ErrReconciliationPolicy);
    }
    out << "Authenticated QS Link requests cleanup of an interrupted encrypted enrollment:\n"
        << "Agent: " << prompt.Offer.AgentDisplayName << "\n"
        << "SAS: " << prompt.SAS << "\n"
        << "Scope: reconcile the displayed interrupted enrollment batch only\n";
    if (!askFor(*reader, out, "Type RECONCILE to authorize cleanup only: ", "RECONCILE"))
      return refusedJoin(ErrReconciliationRejected);
    return {{}, std::string(kDisplayedWithoutHumanComparison), true, {}};
  }

  const auto& candidate = prompt.Candidate;
  // A new candidate (no attachment, no consent record) of this run's grant.
  if (!cspsessionhosts::MaintenanceProductJoinCandidateMatches(at, until, candidate))
    return refusedJoin(ErrJoinCandidatePolicy);
  if (prompt.Cooperative) {
    if (!cspsessionhosts::MaintenanceProductCooperativePromptMatches(prompt.Cooperative, candidate))
      return refusedJoin(ErrJoinCandidatePolicy);
    renderProductCooperativeWarning(out, *prompt.Cooperative);
    if (!askFor(*reader, out, kAddSecondControllerQuestion, kAddSecondControllerWord))
      return refusedJoin(ErrSecondControllerNotAccepted);
  }
  out << "Allow this agent to maintain this computer?\n"
      << "Agent: " << prompt.Offer.AgentDisplayName << "\n"
      << "Security code: " << prompt.SAS << "\n"
      << kAccessLines << "Authorized until (local time): " << formatProductConsentTime(windowEnd)
      << "\n"
      << "Compare this security code with QS Link if desired; approving here does not attest a "
         "comparison.\n";
  if (!askFor(*reader, out, "Type JOIN to grant this bounded access: ", "JOIN"))
    return refusedJoin(ErrJoinConsentRejected);
  return {{}, std::string(kDisplayedWithoutHumanComparison), true, {}};
}

std::tuple<bool, base::Error> confirmProductLogin(
    productLineReader* reader, std::ostream& out, base::WallTime windowStart,
    base::WallTime windowEnd, const cspsessionhosts::LoginConsentPrompt& prompt) {
  const auto& candidate = prompt.Candidate;
  if (reader == nullptr || candidate.ControllerName.empty())
    return {false, ErrProductLoginConfirmationUnavailable};
  // An existing attachment with its consent record, of this run's grant.
  if (!cspsessionhosts::MaintenanceProductLoginCandidateMatches(grantInstant(windowStart),
                                                                grantInstant(windowEnd), candidate))
    return {false, ErrLoginCandidatePolicy};
  if (prompt.Cooperative) {
    if (!cspsessionhosts::MaintenanceProductCooperativePromptMatches(prompt.Cooperative, candidate))
      return {false, ErrLoginCandidatePolicy};
    renderProductCooperativeWarning(out, *prompt.Cooperative);
    if (!askFor(*reader, out, kAddSecondControllerQuestion, kAddSecondControllerWord))
      return {false, ErrSecondControllerNotAccepted};
  }
  out << "This agent is ready to start maintenance. Allow the connection?\n"
      << "Agent: " << candidate.ControllerName << "\n"
      << kAccessLines << "Authorized until (local time): " << formatProductConsentTime(windowEnd)
      << "\n";
  if (!askFor(*reader, out, "Type LOGIN to allow this connection: ", "LOGIN"))
    return {false, ErrLoginConsentRejected};
  return {true, {}};
}

}  // namespace productconsole
