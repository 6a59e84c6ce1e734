// The rules of requests and responses (dialog.h), and the policy a dialog
// offers first.
#include <algorithm>

#include "companion/agentapi/registry.h"
#include "companion/csplocalaccess/dialog.h"
#include "companion/csplocalaccess/time_text_internal.h"

namespace csplocalaccess {
namespace {

constexpr std::string_view kPrivilegeCatalog = "companion.privilege";

bool lowerHex(std::string_view text, std::size_t n) {
  return text.size() == n && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool generalComparisonCode(std::string_view code) {
  return !code.empty() && code.size() <= 64 && std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
           c == '-';
  });
}

bool mobileComparisonCode(std::string_view code) {
  return code.size() == 8 && std::all_of(code.begin(), code.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
         });
}

bool validExpiry(const std::optional<base::WallTime>& t) {
  if (!t) return true;
  if (t->IsZero()) return false;
  const std::int64_t year = internal::YearOf(*t);
  return year >= 2000 && year <= 9999;
}

// The built-in registry, loaded once: it is compiled in and never changes.
const base::Result<agentapi::Registry>& builtInRegistry() {
  static const base::Result<agentapi::Registry> registry = agentapi::Load();
  return registry;
}

bool validAction(const ActionPrompt& action) {
  if (action.Arguments.empty() || action.Arguments.size() > kMaxActionArgumentsBytes) return false;
  const auto& registry = builtInRegistry();
  if (!registry) return false;
  const auto operation = registry->FindOperation(action.Operation);
  if (!operation || registry->ValidateArguments(action.Operation, action.Arguments)) return false;
  return operation->Catalog != kPrivilegeCatalog || action.Individual;
}

bool validModeRow(const DialogRequest& r) {
  const bool others0to32 = r.OtherConnections >= 0 && r.OtherConnections <= kMaxOtherConnections;
  if (r.Mode == kModeNew) return !r.Existing && !r.Action && others0to32;
  if (r.Mode == kModeHandover)
    return r.Existing && r.Existing->Valid() && !r.Action && !r.InvitationExpiry &&
           r.ComparisonCode.empty() && others0to32;
  if (r.Mode == kModeContinuation)
    return r.Existing && r.Existing->Valid() && r.Existing->Agent && !r.Action &&
           !r.InvitationExpiry && r.ComparisonCode.empty() && r.OtherConnections >= 1 &&
           r.OtherConnections <= kMaxOtherConnections;
  if (r.Mode == kModeAction)
    return !r.Existing && r.Action && !r.InvitationExpiry && r.ComparisonCode.empty() &&
           others0to32 && validAction(*r.Action);
  if (r.Mode == kModeMobileAI)
    return !r.Existing && !r.Action && !r.InvitationExpiry &&
           mobileComparisonCode(r.ComparisonCode) && r.OtherConnections == 0 && r.AccessExpiry &&
           (r.Platform == "macos" || r.Platform == "windows" || r.Platform == "linux") &&
           (r.Lifecycle == "end" || r.Lifecycle == "park" || r.Lifecycle == "wait");
  return false;
}

bool validRequest(const DialogRequest& r) {
  if (r.AgentUnavailable && r.Mode != kModeNew) return false;
  if (Validate(r.Card)) return false;
  if (r.MaximumAccessMs < 0 || r.MaximumAccessMs > kMaxAccessMs) return false;
  if (r.DecisionWindow && (r.DecisionWindow->AnchorNs < 0 || r.DecisionWindow->DurationNs < 1 ||
                           r.DecisionWindow->DurationNs > kMaxDecisionWindowNs))
    return false;
  if (!lowerHex(r.RequestID, 32) || !ValidConnectionLabel(r.ConnectionLabel)) return false;
  if (r.Language != "de" && r.Language != "en") return false;
  if (r.OtherConnections < 0 || r.OtherConnections > kMaxOtherConnections) return false;
  if (!r.ComparisonCode.empty() && !generalComparisonCode(r.ComparisonCode)) return false;
  if (!validExpiry(r.InvitationExpiry) || !validExpiry(r.AccessExpiry)) return false;
  if (r.Mode != kModeMobileAI && (!r.Platform.empty() || !r.Lifecycle.empty())) return false;
  return validModeRow(r);
}

bool validActionResponse(const DialogRequest& r, const DialogResponse& a) {
  if (a.Policy || a.ConnectionReceipt) return false;
  if (a.Allow == (a.ActionChoice == kChoiceDeny)) return false;
  if (a.ActionChoice == kChoiceDeny || a.ActionChoice == kChoiceOnce) return true;
  return (a.ActionChoice == kChoiceSameFunction || a.ActionChoice == kChoiceAllActions) &&
         !r.Action->Individual;
}

bool validChosenPolicy(const DialogRequest& r, const DialogResponse& a) {
  const Policy& chosen = *a.Policy;
  if (r.Mode == kModeNew) return !(chosen.Media == kMediaView && chosen.Agent);
  if (a.ConnectionReceipt) return false;
  if (r.Mode == kModeHandover) {
    const auto widened = AddHandoverMedia(*r.Existing, chosen.Media);
    return widened && *widened == chosen;
  }
  if (r.Mode == kModeContinuation) return chosen == *r.Existing;
  if (r.Mode == kModeMobileAI) return chosen.Agent && chosen.Media == kMediaNone;
  return false;
}

}  // namespace

base::Error DialogRequest::Validate() const {
  return validRequest(*this) ? base::Error() : ErrDialogDataRejected;
}

base::Error DialogRequest::ValidateResponse(const DialogResponse& a) const {
  if (!validRequest(*this) || a.RequestID != RequestID) return ErrDialogDataRejected;
  if (Mode == kModeAction)
    return validActionResponse(*this, a) ? base::Error() : ErrDialogDataRejected;
  if (!a.ActionChoice.empty()) return ErrDialogDataRejected;
  if (!a.Allow) return a.Policy || a.ConnectionReceipt ? ErrDialogDataRejected : base::Error();
  if (!a.Policy || !a.Policy->Valid() || (AgentUnavailable && a.Policy->Agent))
    return ErrDialogDataRejected;
  return validChosenPolicy(*this, a) ? base::Error() : ErrDialogDataRejected;
}

base::Result<csplocalaccess::Policy> DialogRequest::DefaultPolicy() const {
  if (!validRequest(*this)) return base::Fail(ErrDialogDataRejected);
  if (Mode == kModeHandover || Mode == kModeContinuation) return *Existing;
  if (Mode == kModeMobileAI) return csplocalaccess::Policy{true, std::string(kMediaNone)};
  if (Mode == kModeNew)
    return csplocalaccess::Policy{!AgentUnavailable, std::string(kMediaInteractive)};
  return base::Fail(ErrDialogDataRejected);
}

void PrintTo(const DialogRequest& r, std::ostream* os) {
  *os << "{request " << r.RequestID << ", mode \"" << r.Mode << "\", label " << r.ConnectionLabel
      << ", card: " << (r.Card ? r.Card->String() : std::string("(no card)")) << "}";
}

void PrintTo(const DialogResponse& a, std::ostream* os) {
  *os << "{request " << a.RequestID << ", allow " << (a.Allow ? "true" : "false") << ", policy ";
  if (a.Policy) {
    PrintTo(*a.Policy, os);
  } else {
    *os << "(none)";
  }
  *os << ", receipt " << (a.ConnectionReceipt ? "true" : "false") << ", choice \"" << a.ActionChoice
      << "\"}";
}

}  // namespace csplocalaccess
