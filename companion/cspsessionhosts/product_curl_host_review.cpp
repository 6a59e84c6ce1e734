// The cooperative review of a product curl host's proposal: when another
// controller is already attached, the person confirms the second one before
// the descriptor is issued.
#include "companion/cspsessionhosts/product_curl_host.h"

#include "companion/cspsessionhosts/cooperative_admission.h"
#include "companion/cspsessionhosts/product_curl_consent.h"

namespace cspsessionhosts {

base::Error ProductCurlHost::reviewCooperative(
    const base::Context& ctx, const attachsupervisor::AttachmentProposal& proposal) {
  if (!runtime_->CooperativeAdmissionOverview().SecondControllerWarningRequired)
    return base::Error();
  const LocalProductCurlCooperativeConsent confirm = config_.confirmCooperative();
  if (!confirm) return ErrCooperativeConfirmationRequired;
  auto prompt = runtime_->PrepareCooperativeAdmission(nullptr, proposal);
  if (!prompt) return prompt.error();
  auto approved =
      invokeProductCurlDecision(ctx, [confirm, ctx, p = *prompt] { return confirm(ctx, p); });
  if (!approved) return approved.error();
  if (!*approved) return ErrCooperativeDenied;
  return runtime_->ConfirmCooperativeAdmission(prompt->Confirmation);
}

}  // namespace cspsessionhosts
