// The continued Login of a maintenance continuation: the agent's post-Join
// Login asks for local access, and a continuation bound to its attachment
// grants it (agent allowed, media "none", no connection receipt) instead of
// asking the local person again.
//
// The Login must belong to the very attachment, boot and consent the
// continuation was bound to, retire no other attachment, and describe
// exactly the candidate the supervisor's record gives (compared field for
// field after both sides' approval times are normalised). Before adoption
// the continuation's owner and publication must still be live; once adopted
// its action policy state must be.
#pragma once

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/csplocalaccess/policy.h"
#include "companion/csploginflow/manager.h"
#include "companion/cspsessionhosts/continued_login.h"
#include "companion/cspsessionhosts/cooperative_admission.h"
#include "companion/cspsessionhosts/maintenance_action_confirmer.h"
#include "companion/cspsessionhosts/maintenance_continuation_store.h"
#include "companion/cspsessionhosts/session_host_runtime.h"

namespace cspsessionhosts {

// Not continued (no error) when no continuation is bound to the summary's
// attachment; continued with an error for any failing check; continued with
// the session otherwise. Takes the store's lock only for the continuation's
// own checks, never across the supervisor.
continuedLogin continuedLoginAccess(maintenanceContinuationStore& store,
                                    const attachsupervisor::CompanionSupervisor& supervisor,
                                    base::WallTime now, const csploginflow::OfferSummary& summary,
                                    const CooperativeCandidateOverview& candidate);

// The action policy of a committed channel of `runtime` (its supervisor,
// local access and time): none and no error for an attachment that is not a
// continuation; otherwise the channel must belong to the attachment's
// current consent, and with a confirmer its remembered local access must
// allow the agent with a valid media mode, and the policy asks the confirmer
// under that access's connection label. The clock is the attachment's
// maintenance clock, else the runtime's time. Then the store's
// policyForBinding. Every refusal is ErrMaintenanceContinuationUnavailable.
base::Result<std::shared_ptr<cspapplicationlink::ActionPolicy>> maintenanceActionPolicy(
    SessionHostRuntime& runtime, maintenanceContinuationStore& store, const base::Context& ctx,
    const base::Context& policyCtx, std::shared_ptr<maintenanceActionConfirmer> confirmer,
    const attachsupervisor::CommittedApplicationBinding& binding);

// The store's side of a continued Login (its lock held for the checks).
class maintenanceAdoption {
 public:
  struct loginView {
    bool bound = false;
    bool usable = false;
    bool adopted = false;
    cspsupervisor::EffectiveConsent consent;
    cspsupervisor::Hash32 consentHash{};
    std::array<std::uint8_t, 16> boot{};
    std::shared_ptr<cspactionpolicy::State> state;
  };
  // The bound continuation's consent transcript hash, if one is bound.
  static std::optional<cspsupervisor::Hash32> transcriptOf(
      maintenanceContinuationStore& store, const cspsupervisor::AttachmentID& attachment);
  static loginView forLogin(maintenanceContinuationStore& store, base::WallTime now,
                            const csploginflow::OfferSummary& summary);
};

}  // namespace cspsessionhosts
