#include "companion/cspcompanionruntime/login_consent_prompt.h"

#include <utility>

#include "companion/cspcarrier/consent_read_ahead.h"
#include "companion/cspcompanionrecords/customer_runtime_join.h"
#include "companion/csploginflow/manager.h"
#include "companion/cspsessionhosts/cooperative_admission.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "companion/cspsessionhosts/login_host_candidate.h"

namespace cspcompanionruntime {

namespace {

int otherConnections(const cspsessionhosts::CooperativeAdmissionOverview& overview,
                     const csploginflow::OfferSummary& offer) {
  const attachsupervisor::AttachmentID own(offer.AttachmentID);
  const attachsupervisor::AttachmentID retired(offer.RetiredAttachmentID);
  int n = 0;
  for (const auto& a : overview.ActiveAttachments)
    if (a.ID != own && (retired.IsZero() || a.ID != retired)) ++n;
  return n;
}

}  // namespace

// Before a wait for a person: the Login has not ended, and a connection
// that can read ahead does so, so that its controller's leaving ends the
// consent context meanwhile.
base::Error watchLoginConnection(const base::Context& ctx, cspcarrier::Conn* connection) {
  if (base::Error err = ctx.Err()) return err;
  auto* readAhead = dynamic_cast<cspcarrier::PendingConsentReadAhead*>(connection);
  if (readAhead == nullptr) return base::Error();
  return readAhead->BeginPendingConsentReadAhead().err;
}

// The local person's answer: the chosen session, none for a refusal.
base::Result<std::optional<csplocalaccess::Session>> askLoginConsent(
    const cspsessionhosts::LocalLoginConsent& prompt, const base::Context& ctx,
    cspcarrier::Conn* connection, const csploginflow::OfferSummary& offer,
    const cspsessionhosts::CooperativeCandidateOverview& overview,
    const cspsessionhosts::CooperativeAdmissionOverview& active,
    const std::optional<cspsessionhosts::CooperativeAdmissionPrompt>& cooperative,
    const std::shared_ptr<cspcompanionrecords::customerRuntimeAdmission>& customer) {
  auto label = cspsessionhosts::localLoginLabel(offer, overview);
  if (!label) return base::Fail(label.error());
  std::shared_ptr<cspsessionhosts::LocalAccessSelection> selection;
  if (customer) {
    auto bound = cspsessionhosts::newRuntimeLocalAccessSelection(*label, customer);
    if (!bound) return base::Fail(bound.error());
    selection = std::move(*bound);
  } else {
    selection = cspsessionhosts::NewLocalAccessSelection(*label);
  }
  cspsessionhosts::LoginConsentPrompt p;
  p.Offer = offer;
  p.Candidate = cspsessionhosts::cloneCooperativeCandidateOverview(overview);
  p.Cooperative = cooperative;
  p.Access = selection;
  p.OtherConnections = otherConnections(active, offer);
  if (base::Error err = watchLoginConnection(ctx, connection)) {
    (void)selection->finish(false);
    return base::Fail(err);
  }
  auto [allowed, err] = prompt(ctx, p);
  // An answer that comes after the Login ended (its controller gone) is
  // not taken: nothing is remembered for a controller that left.
  if (!err) err = ctx.Err();
  const bool selected = allowed && !err;
  auto finished = selection->finish(selected);
  if (!selected) {
    if (err) return base::Fail(err);
    return std::optional<csplocalaccess::Session>();
  }
  if (!finished) return base::Fail(finished.error());
  return std::optional<csplocalaccess::Session>(std::move(*finished));
}

}  // namespace cspcompanionruntime
