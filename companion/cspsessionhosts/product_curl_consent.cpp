#include "companion/cspsessionhosts/product_curl_consent.h"

#include <thread>

#include "base/bytes.h"
#include "base/sync.h"

namespace cspsessionhosts {

base::Result<bool> invokeProductCurlDecision(const base::Context& ctx,
                                             ProductCurlDecisionFunc decide) {
  if (!decide) return base::Fail(ErrLocalDecisionUnavailable);
  base::OneSlot<base::Result<bool>> slot;
  // Detached: the person may keep the question open long after the caller has
  // given up; the task ends with the callback and its late answer is dropped.
  std::thread([slot, decide = std::move(decide)] { slot.Offer(decide()); }).detach();
  auto answer = slot.Take(ctx);
  if (!answer) return base::Fail(answer.error());
  return std::move(*answer);
}

base::Result<cspcurlhttp::ConsentDecision> productCurlLocalConsent(
    const ProductCurlConsentInputs& inputs, const base::Context& ctx,
    const cspcurlhttp::PendingConsent& pending) {
  // Names compared one by one: joining them first would let one name that
  // holds the separator pass for two.
  if (pending.Route != inputs.Binding.Route || pending.Audience != inputs.Binding.Audience ||
      pending.ExpiresAt.IsZero() || !(pending.ExpiresAt == inputs.ExpiresAt) ||
      pending.RequestedCapabilities != inputs.Offered)
    return base::Fail(ErrConsentBinding);

  const auto attachment =
      inputs.Supervisor
          ? inputs.Supervisor->Attachment(attachsupervisor::AttachmentID(pending.AttachmentID))
          : nullptr;
  if (!attachment) return base::Fail(ErrProposalUnavailable);

  ProductCurlConsentPrompt prompt;
  prompt.AttachmentID = base::ToHex(base::ByteView(pending.AttachmentID));
  prompt.ControllerName = attachment->Proposal.ControllerName;
  prompt.ControllerPublicID = attachment->Proposal.ControllerPublicID.value();
  prompt.Profile = attachment->Proposal.Profile;
  prompt.RouteMode = inputs.RouteMode;
  prompt.RequestedCapabilities = pending.RequestedCapabilities;
  prompt.ExpiresAt = pending.ExpiresAt;

  const LocalProductCurlConsent confirm = inputs.Confirm;
  auto approved = invokeProductCurlDecision(
      ctx, confirm
               ? ProductCurlDecisionFunc([confirm, ctx, prompt] { return confirm(ctx, prompt); })
               : ProductCurlDecisionFunc());
  if (!approved) return base::Fail(approved.error());
  if (!*approved) return cspcurlhttp::ConsentDecision{};
  return cspcurlhttp::ConsentDecision{inputs.Target, true};
}

cspcurlhttp::LocalConsent newProductCurlLocalConsent(ProductCurlConsentInputs inputs) {
  auto shared = std::make_shared<const ProductCurlConsentInputs>(std::move(inputs));
  return [shared](const base::Context& ctx, const cspcurlhttp::PendingConsent& pending) {
    return productCurlLocalConsent(*shared, ctx, pending);
  };
}

}  // namespace cspsessionhosts
