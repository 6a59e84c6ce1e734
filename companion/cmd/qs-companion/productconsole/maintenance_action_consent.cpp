#include "companion/cmd/qs-companion/productconsole/maintenance_action_consent.h"

#include "companion/cmd/qs-companion/commandbase/packaged_program_start.h"
#include "companion/cmd/qs-companion/productconsole/local_access_choice.h"

namespace productconsole {
namespace {

using csplocalaccess::ErrDialogDataRejected;

// Gives the slot back however the question ends.
struct slotReturn {
  nativesession::productNativeSessions& sessions;
  ~slotReturn() { sessions.GiveActionSlot(); }
};

}  // namespace

base::Result<csplocalaccess::DialogResponse> runOwnedLocalConsent(
    const std::shared_ptr<nativesession::productNativeSessions>& sessions, const base::Context& ctx,
    const csplocalaccess::DialogRequest& request) {
  if (!sessions || ctx.Done() || request.Validate()) return base::Fail(ErrDialogDataRejected);
  if (auto err = sessions->TakeActionSlot(ctx)) {
    if (!sessions->Done().Done() && ctx.Done()) return base::Fail(ctx.Err());
    return base::Fail(ErrDialogDataRejected);
  }
  slotReturn giveBack{*sessions};

  const auto view = sessions->LocalConsentView();
  if (view.closed) return base::Fail(ErrDialogDataRejected);
  auto verified = nativepackage::verifyProductNativePackage(view.manifest, view.manifestHash);
  if (!verified || verified->consentDialog.empty()) return base::Fail(ErrDialogDataRejected);
  auto program = commandbase::openVerifiedPackagedProgram(
      *verified, &nativepackage::VerifiedProductNativePackage::consentDialog);
  if (!program) return base::Fail(ErrDialogDataRejected);

  // The set's end cancels the dialog: a link, not a waiting task, and
  // undone when the question ends.
  auto [dialogCtx, cancel] = base::WithCancel(ctx);
  base::ContextLink watcher = cancel.Link(sessions->Done());
  auto response = csplocalaccess::RunDialog(dialogCtx, program->path, program->fd.get(), request);
  const bool closed = sessions->LocalConsentView().closed;
  watcher.Undo();
  cancel();
  if (!response || closed || ctx.Done()) return base::Fail(ErrDialogDataRejected);
  return response;
}

std::tuple<std::string, base::Error> productMaintenanceConsent::ConfirmMaintenanceAction(
    const base::Context& ctx, std::string_view label,
    const cspactionpolicy::LocalActionPrompt& prompt) {
  const std::string deny(csplocalaccess::kChoiceDeny);
  if (!sessions_ || ctx.Done()) return {deny, ErrDialogDataRejected};
  auto request =
      productAccessRequest(cspsessionhosts::NewLocalAccessSelection(std::string(label)), 0);
  if (!request) return {deny, request.error()};
  request->Mode = std::string(csplocalaccess::kModeAction);
  request->Action =
      csplocalaccess::ActionPrompt{prompt.Operation.Name, prompt.Arguments, prompt.Individual};
  if (!prompt.AuthorizationExpiry.IsZero()) request->AccessExpiry = prompt.AuthorizationExpiry;
  auto response = runOwnedLocalConsent(sessions_, ctx, *request);
  if (!response) return {deny, response.error()};
  return {response->ActionChoice, {}};
}

std::tuple<bool, base::Error> productMaintenanceConsent::ConfirmMaintenanceContinuation(
    const base::Context& ctx, const csplocalaccess::Session& existing, int otherConnections,
    base::WallTime accessExpiry) {
  auto request = productAccessRequest(
      cspsessionhosts::NewLocalAccessSelection(existing.ConnectionLabel), otherConnections);
  if (!request) return {false, request.error()};
  request->Mode = std::string(csplocalaccess::kModeContinuation);
  request->Existing = existing.Policy;
  if (!accessExpiry.IsZero()) request->AccessExpiry = accessExpiry;
  auto response = runOwnedLocalConsent(sessions_, ctx, *request);
  if (!response) return {false, response.error()};
  return {response->Allow, {}};
}

}  // namespace productconsole
