// The records the login flow receives from its store and coordinator, and the
// rules it checks a resolution by before it makes an offer.
//
// The store (the vault login store) resolves a verified intent into the
// enrolled agent's records and a plan for the channel; nothing in that answer
// is trusted: validateResolution checks record and plan against the intent
// and the companion's own binding, and the plan against the kind of login the
// intent asks for. Its texts stay inside the manager, which answers every
// refusal with "LOGIN_UNAVAILABLE".
#pragma once

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspidentity/binding.h"
#include "companion/csplogin/login.h"
#include "companion/csplogin/store.h"
#include "companion/csppostjoin/status2_prepared.h"

namespace csploginflow {

// The store's records are the login wire's; the flow names them as its own.
using csplogin::AuthorizationClassification;
using csplogin::AuthorizationRecord;
using csplogin::AuthorizationResourceQuota;
using csplogin::BindingRecord;
using csplogin::ChannelPlan;
using csplogin::DurableCommit;
using csplogin::Resolution;
using csplogin::Store;

inline const base::FixedError ErrResolution{"login resolution rejected"};
inline const base::FixedError ErrIdentityOrGrant{"login identity or grant rejected"};
inline const base::FixedError ErrOpaqueIdentityBinding{"login OPAQUE identity binding rejected"};
inline const base::FixedError ErrRecovery{"login recovery rejected"};
inline const base::FixedError ErrUnexpectedRecoveryData{"unexpected login recovery data"};
inline const base::FixedError ErrUnexpectedRecoveryRoute{"unexpected login recovery route"};
inline const base::FixedError ErrRetiredAttachmentPlan{
    "login retired enrollment attachment plan rejected"};
inline const base::FixedError ErrRecoveryPlan{"login recovery plan rejected"};
inline const base::FixedError ErrRecoveryRetirementPlan{"login recovery retirement plan rejected"};
inline const base::FixedError ErrRekeyPlan{"login rekey plan rejected"};
inline const base::FixedError ErrAdditionalChannelPlan{"additional login channel plan rejected"};
inline const base::FixedError ErrNewAttachmentPlan{"new login attachment plan rejected"};
inline const base::FixedError ErrAuthorizationProjection{"login authorization projection rejected"};
inline const base::FixedError ErrAuthorizationLists{"login authorization grant lists rejected"};

// Publishes a status-2 reconciliation for the controller's retry. Called with
// a session lock of the manager held: implementations never call back into
// the manager.
class Status2Coordinator {
 public:
  virtual ~Status2Coordinator() = default;
  // The retry material for `attachmentID` bound to the encoded core. A result
  // without a value counts as failure.
  virtual base::Result<csppostjoin::PreparedStatus2Reconciliation> PrepareStatus2(
      const base::Context& ctx, base::ByteView attachmentID, base::ByteView core,
      base::WallTime now) = 0;
  // Records the finished reconciliation message durably for `attachmentID`.
  virtual base::Error PublishStatus2(const base::Context& ctx, base::ByteView attachmentID,
                                     const csppostjoin::PreparedStatus2Reconciliation& prepared,
                                     base::ByteView reconciliation, base::WallTime now) = 0;
};

// The resolution rules, in order; the first that fails gives its error.
base::Error validateResolution(const csplogin::LoginIntentBody& intent, const BindingRecord& record,
                               const ChannelPlan& plan, const cspidentity::Binding& companion);

// The grant's rules: ErrAuthorizationProjection, then ErrAuthorizationLists.
base::Error validateAuthorization(cspidentity::PublicID agentPublicID,
                                  const AuthorizationRecord& authorization);

// A deep copy: every byte string and list gets storage of its own, so wiping
// the copy's secrets never touches the original.
BindingRecord cloneRecord(const BindingRecord& record);

}  // namespace csploginflow
