// The product curl host's local consent: the answer to the curl front's
// question whether a redeemed descriptor's agent may come in.
//
// Before the person is asked, the descriptor must be one of this host's, for
// exactly what the host offers: its route and audience those of the host's
// binding, its expiry the host's, its capabilities the configuration
// consent's list in the same order. Then the person is shown who is asking
// (the supervisor proposal's controller, the host's route mode, the
// capabilities and the expiry) through the configuration's consent callback.
// On approval the front receives its own deep copy of the host's completed
// consent request, which the curl runtime manager then commits.
//
// invokeProductCurlDecision runs a local decision (this one or the
// cooperative confirmation) on a task of its own, so the waiting side gives
// up as soon as its context ends while the callback may still wait for the
// person; the callback's late answer is dropped.
//
// The consent reads only values fixed at construction and the supervisor;
// it takes no lock and may run on several request tasks at once.
//
//   auto consent = newProductCurlLocalConsent(inputs);   // the front's Consent
//   auto decision = consent(ctx, pending);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspcurl/descriptor.h"
#include "companion/cspcurlhttp/application.h"
#include "companion/cspsessionhosts/product_curl_config.h"
#include "companion/cspsupervisor/consent_records.h"

namespace cspsessionhosts {

inline const base::FixedError ErrConsentBinding{"product Curl consent binding rejected"};
inline const base::FixedError ErrProposalUnavailable{"product Curl proposal unavailable"};
inline const base::FixedError ErrLocalDecisionUnavailable{
    "product Curl local decision unavailable"};

// (approved, no error), or the decision's error.
using ProductCurlDecisionFunc = std::function<base::Result<bool>()>;

// Runs `decide` on its own task and waits for its answer or the end of
// `ctx` (then ctx.Err()). ErrLocalDecisionUnavailable without a function.
// The task is never stopped; it ends when `decide` returns.
base::Result<bool> invokeProductCurlDecision(const base::Context& ctx,
                                             ProductCurlDecisionFunc decide);

// What the consent is bound to, all fixed when the host starts.
struct ProductCurlConsentInputs {
  cspcurl::Binding Binding;              // the host's
  base::WallTime ExpiresAt;              // the host's
  std::vector<std::string> Offered;      // the configuration consent's capabilities
  cspsupervisor::ConsentRequest Target;  // the consent completed for this companion
  ProductCurlRouteMode RouteMode;
  LocalProductCurlConsent Confirm;  // the person's answer
  std::shared_ptr<attachsupervisor::CompanionSupervisor> Supervisor;
};

// One decision (the steps in the note at the top). Errors: ErrConsentBinding
// (before the person is asked); ErrProposalUnavailable (the supervisor does
// not know the attachment); the callback's or the context's error. A refusal
// is Approved == false with no error. The consent request is empty unless
// approved.
base::Result<cspcurlhttp::ConsentDecision> productCurlLocalConsent(
    const ProductCurlConsentInputs& inputs, const base::Context& ctx,
    const cspcurlhttp::PendingConsent& pending);

// The front's Consent over a shared copy of `inputs`.
cspcurlhttp::LocalConsent newProductCurlLocalConsent(ProductCurlConsentInputs inputs);

}  // namespace cspsessionhosts
