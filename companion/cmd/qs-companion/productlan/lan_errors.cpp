#include "companion/cmd/qs-companion/productlan/lan_errors.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

namespace productlan {
namespace {

constexpr std::array<std::string_view, 13> kSafePhases = {
    "LOGIN_UNAVAILABLE",
    "Companion login KE3 rejected",
    "protocol frame kind rejected",
    "protocol frame header unavailable",
    "protocol frame payload unavailable",
    "Companion login KE2 transport failed",
    "Companion login PoP transport failed",
    "Companion local login consent rejected",
    "Companion login offer transport failed",
    "Companion login ready transport failed",
    "Companion login commit transport failed",
    "Companion login runtime configuration rejected",
    "Companion login reconciliation transport failed",
};

constexpr std::array<std::string_view, 4> kReportedCodes = {
    "JOIN_FAILED", "LOGIN_FAILED", "APPLICATION_ENDED", "LISTENER_UNAVAILABLE"};

}  // namespace

std::string safeProductLANFailurePhase(const base::Error& cause) {
  if (!cause) return std::string(kPhaseUnavailable);
  const std::string text = cause.Message();
  const std::string_view head = std::string_view(text).substr(0, text.find(':'));
  if (std::find(kSafePhases.begin(), kSafePhases.end(), head) != kSafePhases.end())
    return std::string(head);
  return std::string(kOtherProtocolFailure);
}

void reportProductLANErrors(cspcompanionrecords::ProtocolHostErrors& errors,
                            const std::function<void(const base::Error&)>& report) {
  while (auto e = errors.Receive()) {
    if (!report) continue;
    if (std::find(kReportedCodes.begin(), kReportedCodes.end(), e->Code) == kReportedCodes.end())
      continue;
    report(base::Error::New(fmt::format("Companion LAN {}: {} ({})", e->Protocol, e->Code,
                                        safeProductLANFailurePhase(e->Cause))));
  }
}

}  // namespace productlan
