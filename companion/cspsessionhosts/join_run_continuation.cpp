// The maintenance continuation's part of a Join run's decision
// (join_run_continuation.h).
#include "companion/cspsessionhosts/join_run_continuation.h"

#include <string_view>

#include "companion/csplocalaccess/policy.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "companion/cspsessionhosts/maintenance_join_admission.h"
#include "companion/cspsupervisor/consent_records.h"

namespace cspsessionhosts {

namespace {

using Answer = std::tuple<std::string, std::string, bool, base::Error>;

inline constexpr std::string_view kMechanismWithoutComparison =
    "displayed_without_human_comparison";

Answer refused(base::Error err) { return {"", "", false, std::move(err)}; }

}  // namespace

std::pair<bool, base::Error> constrainJoinRunRequest(maintenanceJoinAdmission& maintenance,
                                                     base::WallTime at,
                                                     cspsupervisor::ConsentRequest& request) {
  return maintenance.constrain(at, request);
}

Answer continueJoinRunMaintenance(maintenanceJoinAdmission& maintenance,
                                  const base::CancelableContext& decision,
                                  LocalAccessSelection& selection, bool cooperative,
                                  std::size_t attached, base::WallTime authorizationExpiry,
                                  const std::string& label) {
  if (cooperative) {
    auto confirmer = maintenance.notice();
    if (!confirmer) return refused(ErrMaintenanceContinuationUnavailable);
    csplocalaccess::Session access;
    access.Policy.Agent = true;
    access.Policy.Media = csplocalaccess::MediaMode(csplocalaccess::kMediaNone);
    access.ConnectionLabel = label;
    auto confirmed = confirmer->ConfirmMaintenanceContinuation(decision.ctx, access, attached,
                                                               authorizationExpiry);
    if (!confirmed) return refused(confirmed.error());
    if (!*confirmed) return refused(base::Error());
  }
  if (base::Error err = selection.SelectWithReceipt(true, csplocalaccess::kMediaNone, false))
    return refused(err);
  return {"", std::string(kMechanismWithoutComparison), true, base::Error()};
}

}  // namespace cspsessionhosts
