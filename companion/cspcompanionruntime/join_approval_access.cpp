#include "companion/cspcompanionruntime/join_approval_access.h"

namespace cspcompanionruntime {
namespace {

bool LabelForm(const std::string& label) {
  if (label.size() != 11 || label[5] != '-') return false;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (i == 5) continue;
    const char c = label[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

}  // namespace

bool joinApprovalSessionValue::Valid() const {
  const bool policy = (Media == "none" && Agent) || Media == "view" || Media == "interactive";
  return policy && LabelForm(ConnectionLabel);
}

std::optional<JoinApprovalCard> approvedCardAt(const std::optional<JoinApprovalCard>& card,
                                               base::WallTime now) {
  if (!card || now.IsZero() || !(card->IssuedAt <= now) || !(now < card->ValidUntil))
    return std::nullopt;
  return *card;
}

}  // namespace cspcompanionruntime
