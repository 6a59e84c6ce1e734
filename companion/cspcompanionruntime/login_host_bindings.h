// The Login application host's own bindings: the local login consent
// decision the login runtime asks before it admits a Login, and the channel
// callbacks the application host calls for every committed channel.
//
// Local login consent decision (once per Login, on the login runtime's task
// of the connection; times from the run's clock, else the system's wall
// clock, read afresh at each step):
//   1 no consent prompt -> ErrLocalLoginConsentUnavailable;
//   2 the login manager's admission candidate of the offer;
//   3 its projection with the supervisor's boot generation
//     (authenticatedLoginCandidateOverview);
//   4 a cooperative admission is needed when the runtime's overview requires
//     the second-controller warning and neither the offer's attachment nor
//     its retired one is active; then it is prepared for the projection and
//     its prompt carries a copy of the candidate overview;
//   5 the maintenance continuation of the offer (continuedLoginAccess);
//   6 the join approval of the attachment is consumed, else local access of
//     an earlier channel of the attachment is re-keyed;
//   7 a host that requires a customer runtime refuses a Login for which
//     neither carried an admission (ErrRuntimeAuthorityUnavailable);
//   8 no cooperative admission needed and an approval, re-keyed access or a
//     continuation found: allowed with that session (the found one first);
//     a continuation with a cooperative admission needed: the `Caller`'s
//     maintenanceContinuationConfirmer decides (none:
//     ErrMaintenanceContinuationUnavailable); otherwise the prompt is asked
//     with a fresh selection under the Login's label (bound to the found
//     customer admission when there is one) and the count of the active
//     attachments other than the offer's and its retired one, and the
//     selection is finished as selected exactly when the prompt allowed
//     without an error; before the confirmer or the person is asked, the
//     run's connection starts its pending-consent read-ahead when it offers
//     one (its failure is the decision's error), and both are handed the
//     consent context: once that has ended (the controller left, the host
//     closes, the Login's time ran out) the answer is its error, so nothing
//     is approved or remembered for a Login that has ended;
//   9 a refusal without an error is "not allowed" with no error;
//  10 allowed: the cooperative admission is confirmed, the local access
//     remembered with the runtime, then the approval's presentation card.
// Errors of every step are passed on unchanged.
//
// Channel callbacks:
//   localAccess        binds the channel's remembered local access
//                      (bindLocalAccess): direct on the companion route, on
//                      the Mobile route under the owner stream the context
//                      carries (mobileOwnerStreamContextKey, "" when absent);
//   customerRuntime    initializeCustomerApplication with the host's key copy;
//   runtimeLease       renewCustomerApplication over the channel's bound
//                      local access (installed only when the host requires a
//                      customer runtime);
//   connectionReceipt  ErrSelectedReceiptUnavailable unless the session chose
//                      a receipt, the host names a receipt directory and the
//                      context has not ended; then the projection and the
//                      lifecycle, signed with the host's key copy
//                      (ErrReceiptSignerUnavailable for a key that is not 64
//                      bytes, e.g. after the host closed);
//   actionPolicy       the maintenance action policy, with the `Caller` as
//                      maintenanceActionConfirmer when it offers that role.
//
// The callbacks keep only a weak reference to their host (the host owns
// them) and hold no lock across a call out.
//
//   auto host = NewLoginApplicationHost(runtime, std::move(config), nullptr);  // these bindings
#pragma once

#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"

namespace attachsupervisor {
struct CommittedApplicationBinding;
}  // namespace attachsupervisor
namespace cspapplicationlink {
class CallActionPolicy;
}  // namespace cspapplicationlink
namespace cspcompanionrecords {
struct InstallationGrantPreparation;
}  // namespace cspcompanionrecords
namespace csploginflow {
struct OfferSummary;
}  // namespace csploginflow
namespace cspsessionhosts {
struct CooperativeCandidateOverview;
class SessionHostRuntime;
struct continuedLogin;
class maintenanceActionConfirmer;
class maintenanceContinuationStore;
}  // namespace cspsessionhosts

namespace cspcompanionruntime {

class LoginHostBindings;

inline const base::FixedError ErrLocalLoginConsentUnavailable{"local Login consent unavailable"};
inline const base::FixedError ErrSelectedReceiptUnavailable{
    "selected connection receipt unavailable"};
inline const base::FixedError ErrReceiptSignerUnavailable{"connection receipt signer unavailable"};

// The name of the Mobile owner stream a phone-routed connection's context
// carries.
inline const base::ContextKey<std::string> mobileOwnerStreamContextKey{"Mobile owner stream"};

// What the bindings ask of maintenance continuations. Both may be called
// from any thread at once.
class LoginHostMaintenance {
 public:
  virtual ~LoginHostMaintenance() = default;
  // Whether the Login continues a maintenance window, with its session; an
  // error refuses the Login.
  virtual cspsessionhosts::continuedLogin continuedLoginAccess(
      base::WallTime now, const csploginflow::OfferSummary& summary,
      const cspsessionhosts::CooperativeCandidateOverview& candidate) = 0;
  // The channel's maintenance action policy; none for an ordinary channel.
  virtual base::Result<std::shared_ptr<cspapplicationlink::CallActionPolicy>>
  maintenanceActionPolicy(const base::Context& ctx, const base::Context& policyCtx,
                          std::shared_ptr<cspsessionhosts::maintenanceActionConfirmer> confirmer,
                          const attachsupervisor::CommittedApplicationBinding& binding) = 0;
};

// The receipt signer's signature of `message`: pure Ed25519 with the
// 64-byte companion private key (seed followed by public key);
// ErrReceiptSignerUnavailable for a key of any other length (a closed
// host's wiped copy is empty), the signing error for a key whose halves do
// not match.
base::Result<base::Bytes> signConnectionReceipt(base::ByteView privateKey, base::ByteView message);

// The "none" continuation: no Login continues one, no channel gets a policy.
std::shared_ptr<LoginHostMaintenance> NoLoginHostMaintenance();

class Runtime;

// The continuations of `store` over `runtime`'s supervisor, local access and
// time: continuedLoginAccess and maintenanceActionPolicy
// (maintenance_login_access.h). Both are held weakly, as the host is held by
// the runtime: once either is gone a Login or a channel is refused
// (ErrMaintenanceContinuationUnavailable), never served as an ordinary one,
// since its attachment may be a continuation's.
std::shared_ptr<LoginHostMaintenance> NewLoginHostMaintenance(
    std::weak_ptr<cspsessionhosts::SessionHostRuntime> runtime,
    std::weak_ptr<cspsessionhosts::maintenanceContinuationStore> store);
// The same over the runtime's own continuations; what every Login host of a
// package is built with.
std::shared_ptr<LoginHostMaintenance> NewRuntimeLoginHostMaintenance(
    const std::shared_ptr<Runtime>& runtime);

struct LoginHostBindingsOptions {
  // Null: NoLoginHostMaintenance().
  std::shared_ptr<LoginHostMaintenance> maintenance;
  // What installation sessions prepare their target grant over; without it
  // they are refused.
  std::shared_ptr<const cspcompanionrecords::InstallationGrantPreparation> installation;
};

// The real bindings with NoLoginHostMaintenance() and no installation.
std::shared_ptr<LoginHostBindings> NewLoginHostBindings();
std::shared_ptr<LoginHostBindings> NewLoginHostBindings(LoginHostBindingsOptions options);

}  // namespace cspcompanionruntime
