// The local person's consent during a bounded maintenance session, asked
// through the packaged dialog program: before certain agent operations (an
// action consent) and before an AI agent's existing access continues on a
// new connection (a continuation consent).
//
// Every question goes through runOwnedLocalConsent on the product run's
// native caller set: the set's one-token action slot (shared with its scoped
// callers) lets one dialog run at a time, further questions wait in line
// with no limit of their own until the slot frees, their context ends or the
// set closes; closing the set cancels an open dialog and refuses every
// waiting and later question. The package is verified again before every
// start, and the dialog started as the very file verified.
//
// Every failure but the caller's own context ending while it waits for the
// slot is "local consent dialog data rejected"; an action consent that fails
// is always "DENY". Callers come from dispatch and host tasks, several at
// once; the set's end reaches an open dialog through a context link that
// each question makes and undoes, so no task waits for it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cmd/qs-companion/nativesession/sessions.h"
#include "companion/cspactionpolicy/policy.h"
#include "companion/csplocalaccess/dialog.h"
#include "companion/csplocalaccess/policy.h"

namespace productconsole {

// One dialog for `request` on `sessions`' slot:
//   1. no set, an ended context or a request failing Validate: rejected;
//   2. waits for the slot, the context (its error) or the set's end
//      (rejected); every way out after this gives the token back;
//   3. a closed set, a failed re-verification or no dialog role: rejected;
//   4. runs the dialog under a context derived from `ctx` that the set's end
//      cancels; its failure, the set closed meanwhile or `ctx` ended:
//      rejected; otherwise the validated response.
base::Result<csplocalaccess::DialogResponse> runOwnedLocalConsent(
    const std::shared_ptr<nativesession::productNativeSessions>& sessions, const base::Context& ctx,
    const csplocalaccess::DialogRequest& request);

// The maintenance consents of one caller set (Confirm* of the run's action
// policy and of the join and login hosts).
class productMaintenanceConsent {
 public:
  explicit productMaintenanceConsent(std::shared_ptr<nativesession::productNativeSessions> sessions)
      : sessions_(std::move(sessions)) {}

  // An action consent under `label`: mode "action" with the operation's
  // name, a copy of the arguments, the individual flag and the authorisation
  // expiry when set, 0 other connections. The response's action choice, or
  // "DENY" with the error.
  std::tuple<std::string, base::Error> ConfirmMaintenanceAction(
      const base::Context& ctx, std::string_view label,
      const cspactionpolicy::LocalActionPrompt& prompt);

  // A continuation consent for `existing`: mode "continuation" with the
  // existing policy and `accessExpiry`; true only without error and with an
  // allowing answer.
  std::tuple<bool, base::Error> ConfirmMaintenanceContinuation(
      const base::Context& ctx, const csplocalaccess::Session& existing, int otherConnections,
      base::WallTime accessExpiry);

 private:
  std::shared_ptr<nativesession::productNativeSessions> sessions_;
};

}  // namespace productconsole
