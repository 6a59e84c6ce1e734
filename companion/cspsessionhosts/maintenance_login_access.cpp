#include "companion/cspsessionhosts/maintenance_login_access.h"

#include <algorithm>

#include "companion/cspapplicationlink/action_policy.h"
#include "companion/cspsessionhosts/join_approvals.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "companion/cspsessionhosts/local_access_table.h"

namespace cspsessionhosts {
namespace {

bool allZero(base::ByteView v) {
  return std::ranges::all_of(v, [](std::uint8_t b) { return b == 0; });
}

continuedLogin refused() {
  return {csplocalaccess::Session{}, true, ErrMaintenanceContinuationUnavailable};
}

}  // namespace

std::optional<cspsupervisor::Hash32> maintenanceAdoption::transcriptOf(
    maintenanceContinuationStore& store, const cspsupervisor::AttachmentID& attachment) {
  std::lock_guard lock(store.mu_);
  auto it = store.attachments_.find(attachment);
  if (it == store.attachments_.end()) return std::nullopt;
  return it->second->consent.TranscriptHash;
}

base::Result<std::shared_ptr<cspapplicationlink::ActionPolicy>> maintenanceActionPolicy(
    SessionHostRuntime& runtime, maintenanceContinuationStore& store, const base::Context& ctx,
    const base::Context& policyCtx, std::shared_ptr<maintenanceActionConfirmer> confirmer,
    const attachsupervisor::CommittedApplicationBinding& binding) {
  auto transcript = maintenanceAdoption::transcriptOf(store, binding.AttachmentID.bytes());
  if (!transcript) return std::shared_ptr<cspapplicationlink::ActionPolicy>();
  auto supervisor = runtime.supervisor();
  auto attachment = supervisor ? supervisor->Attachment(binding.AttachmentID) : nullptr;
  auto consent = attachment ? attachment->Consent() : std::nullopt;
  if (!consent || consent->TranscriptHash != *transcript ||
      consent->ConsentRecordHash != binding.Snapshot.ConsentRecordHash)
    return base::Fail(ErrMaintenanceContinuationUnavailable);

  cspapplicationlink::LocalActionConfirmation confirm;
  if (confirmer) {
    auto access = runtime.localAccess().resolveLocalAccess(binding.Snapshot);
    if (!access) return base::Fail(ErrMaintenanceContinuationUnavailable);
    const auto& media = access->Policy.Media;
    if ((media != csplocalaccess::kMediaNone && media != csplocalaccess::kMediaView &&
         media != csplocalaccess::kMediaInteractive) ||
        !access->AgentAllowed())
      return base::Fail(ErrMaintenanceContinuationUnavailable);
    confirm = [confirmer, label = access->ConnectionLabel](
                  const base::Context& callCtx, const cspactionpolicy::LocalActionPrompt& prompt) {
      return confirmer->ConfirmMaintenanceAction(callCtx, label, prompt);
    };
  }
  std::function<base::WallTime()> clock = supervisor->MaintenanceClock(binding.AttachmentID);
  if (!clock) clock = [&runtime] { return runtime.currentTime(); };
  return store.policyForBinding(ctx, policyCtx, std::move(clock), std::move(confirm), binding);
}

maintenanceAdoption::loginView maintenanceAdoption::forLogin(
    maintenanceContinuationStore& store, base::WallTime now,
    const csploginflow::OfferSummary& summary) {
  loginView view;
  std::lock_guard lock(store.mu_);
  auto it = store.attachments_.find(summary.AttachmentID);
  if (it == store.attachments_.end()) return view;
  view.bound = true;
  const auto& c = it->second;
  auto remaining =
      c->limit ? c->limit->RemainingChecked() : base::Result<base::Duration>(base::Duration(0));
  if (store.closed_ || c->retired || !c->reserved || !store.heldLocked(c) ||
      !store.sourceHoldsLocked(c) || !allZero(summary.RetiredAttachmentID) || now.IsZero() ||
      !(now < c->expires) || !remaining || *remaining < base::Duration(1))
    return view;
  if (!c->adopted && (c->owner.Done() || !(c->publication.current && c->publication.current())))
    return view;
  view.usable = true;
  view.adopted = c->adopted;
  view.consent = c->consent;
  view.consentHash = c->consentHash;
  view.boot = c->boot;
  view.state = c->state;
  return view;
}

continuedLogin continuedLoginAccess(maintenanceContinuationStore& store,
                                    const attachsupervisor::CompanionSupervisor& supervisor,
                                    base::WallTime now, const csploginflow::OfferSummary& summary,
                                    const CooperativeCandidateOverview& candidate) {
  auto view = maintenanceAdoption::forLogin(store, now, summary);
  if (!view.bound) return {};
  if (!view.usable) return refused();
  // The state's liveness takes the store's lock: asked with it released.
  if (view.adopted && (!view.state || !view.state->IsLive())) return refused();

  auto attachment = supervisor.Attachment(attachsupervisor::AttachmentID(summary.AttachmentID));
  if (!attachment || !(attachment->BootGeneration == supervisor.BootGeneration())) return refused();
  auto consent = attachment->Consent();
  if (!consent || consent->TranscriptHash != view.consent.TranscriptHash ||
      consent->GrantHash != view.consent.GrantHash ||
      consent->GrantVersion != view.consent.GrantVersion ||
      consent->AuthorizationExpiry != view.consent.AuthorizationExpiry)
    return refused();
  if (view.adopted && (consent->ConsentRecordHash != view.consentHash ||
                       attachment->BootGeneration.bytes() != view.boot))
    return refused();

  auto expected = cooperativeCandidateOverview(&*consent, attachment->BootGeneration,
                                               attachment->ID, attachment->Proposal);
  expected.ControllerFingerprint = expected.ControllerIdentity;
  expected.Profile = "link_login_v1";
  auto given = cloneCooperativeCandidateOverview(candidate);
  normalizeApprovalTimes(expected);
  normalizeApprovalTimes(given);
  if (!(expected == given)) return refused();

  auto expiryMS = candidate.AuthorizationExpiry.UnixMillis();
  if (allZero(summary.AttachmentID) || allZero(summary.ChannelSlotID) ||
      allZero(candidate.ConsentRecordHash) || allZero(candidate.EffectiveGrantHash) ||
      allZero(candidate.BootGeneration) || summary.Generation == 0 || candidate.GrantVersion == 0 ||
      !expiryMS || *expiryMS <= 0 || !(now < summary.ExpiresAt))
    return refused();

  auto label = localLoginLabel(summary, candidate);
  if (!label) return refused();
  csplocalaccess::Session session;
  session.Policy.Agent = true;
  session.Policy.Media = std::string(csplocalaccess::kMediaNone);
  session.ConnectionLabel = *label;
  session.ConnectionReceipt = false;
  return {session, true, base::Error()};
}

}  // namespace cspsessionhosts
