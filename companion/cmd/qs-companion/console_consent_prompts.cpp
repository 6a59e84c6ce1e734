#include "companion/cmd/qs-companion/console_consent_prompts.h"

#include <ctime>

namespace qscompanion {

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
                                     const cspcompanionruntime::CooperativeAdmissionPrompt& prompt) {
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

}  // namespace qscompanion
