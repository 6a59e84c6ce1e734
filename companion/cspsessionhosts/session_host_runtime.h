// SessionHostRuntime: what the session hosts (Join, Login, direct LAN and
// the tables they share) use of the long-lived companion runtime. The
// runtime implements it; its construction, settings and lifecycle are its
// own and not part of this port.
//
// Every operation may be called from any thread (hosts call from their
// per-connection tasks). The tables the port hands out live as long as the
// runtime and keep their own locks; after the runtime closed they keep
// nothing and refuse quietly.
//
// The runtime's close runs, in this order: the join approvals close, the
// local access records close, every registered owner's closeRuntime (newest
// first), then the cooperative admission authority's close.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {
class WallTime;
}  // namespace base

namespace attachsupervisor {
class AttachmentContext;
struct AttachmentProposal;
class CompanionSupervisor;
}  // namespace attachsupervisor

namespace cspapplication {
struct BindingSnapshot;
}  // namespace cspapplication

namespace cspsupervisor {
struct EffectiveConsent;
using ReconcileID = std::array<std::uint8_t, 32>;  // as reconcile_records.h
class VaultPersistence;
}  // namespace cspsupervisor

namespace linkapi {
class OperationInterceptor;
}  // namespace linkapi

namespace cspsessionhosts {

struct CooperativeAdmissionOverview;
class CooperativeAdmissionConfirmation;
struct CooperativeAdmissionPrompt;
class EndpointCatalogManager;
class joinApprovalTable;
class localAccessTable;

inline const base::FixedError ErrRuntimeOwnerRejected{"Companion runtime owner rejected"};
inline const base::FixedError ErrRuntimeClosed{"Companion runtime is closed"};
inline const base::FixedError ErrRuntimeUnavailable{"Companion runtime unavailable"};
inline const base::FixedError ErrCooperativeNotEnabled{"cooperative admission is not enabled"};
inline const base::FixedError ErrCooperativeWarningNotCurrent{
    "cooperative admission warning is not current"};
inline const base::FixedError ErrCooperativeConfirmationUnavailable{
    "cooperative admission confirmation unavailable"};
inline const base::FixedError ErrReconciliationCleanupUnavailable{
    "prepared reconciliation attachment cleanup unavailable"};
inline const base::FixedError ErrReconciliationCleanupRejected{
    "prepared reconciliation attachment cleanup rejected"};
inline const base::FixedError ErrReconciliationRevokeFailed{
    "prepared reconciliation attachment revoke failed"};

inline constexpr std::string_view kReasonPreparedEnrollmentReconciled =
    "prepared_enrollment_reconciled";

// An object the runtime closes when it closes.
class RuntimeOwned {
 public:
  virtual ~RuntimeOwned() = default;
  virtual void closeRuntime() = 0;
};

// The settings record's fields the hosts read.
struct SessionHostSettings {
  int MaximumAttachments = 1;     // 1 to 3
  bool CooperativePilot = false;  // further controllers may be confirmed
  std::uint64_t Revision = 0;     // the settings record's revision
};

class SessionHostRuntime {
 public:
  virtual ~SessionHostRuntime() = default;

  // Null when the runtime has none.
  virtual std::shared_ptr<attachsupervisor::CompanionSupervisor> supervisor() const = 0;
  virtual cspsupervisor::VaultPersistence* persistence() const = 0;
  virtual SessionHostSettings settings() const = 0;
  virtual std::shared_ptr<linkapi::OperationInterceptor> startLink() const = 0;
  virtual std::shared_ptr<EndpointCatalogManager> endpointAPI() const = 0;

  // The owner clock's time when one is set, else the wall clock's; UTC.
  virtual base::WallTime currentTime() const = 0;
  // The supervisor's maintenance clock for the snapshot's attachment when
  // there is one, else currentTime; the zero time without a supervisor.
  virtual base::WallTime applicationTime(const cspapplication::BindingSnapshot& snapshot) const = 0;

  // Closes `owned` when the runtime closes. ErrRuntimeOwnerRejected for no
  // owner; once closed, closes it at once and fails with ErrRuntimeClosed.
  virtual base::Error registerOwned(std::shared_ptr<RuntimeOwned> owned) = 0;
  // Removes the first registration of `owned`; nothing when absent.
  virtual void unregisterOwned(const RuntimeOwned* owned) = 0;

  // Enabled = the pilot; the active attachments as the supervisor lists
  // them; the warning when enabled, at least one active and fewer than the
  // maximum. All zero without a supervisor.
  virtual cspsessionhosts::CooperativeAdmissionOverview CooperativeAdmissionOverview() = 0;
  // The prompt {overview, candidate with an all-zero attachment identifier,
  // confirmation}. ErrCooperativeNotEnabled (no supervisor or authority, the
  // pilot off), ErrCooperativeWarningNotCurrent; the authority's errors.
  // `consent` may be null (a candidate without one).
  virtual base::Result<CooperativeAdmissionPrompt> PrepareCooperativeAdmission(
      const cspsupervisor::EffectiveConsent* consent,
      const attachsupervisor::AttachmentProposal& proposal) = 0;
  // The authority's confirm; ErrCooperativeConfirmationUnavailable without it.
  virtual base::Error ConfirmCooperativeAdmission(
      const std::shared_ptr<const CooperativeAdmissionConfirmation>& confirmation) = 0;

  // The supervisor's ProposeWithAdmissionConsent; ErrRuntimeUnavailable
  // without a supervisor.
  virtual base::Result<std::shared_ptr<attachsupervisor::AttachmentContext>> proposeJoinAttachment(
      const attachsupervisor::AttachmentProposal& proposal,
      const cspsupervisor::EffectiveConsent& consent) = 0;
  // The prepared reconciliation's revocation callback: revokes every listed
  // attachment that is active ("prepared_enrollment_reconciled"), once each.
  // ErrReconciliationCleanupUnavailable, ErrReconciliationCleanupRejected
  // (an all-zero identifier), ErrReconciliationRevokeFailed.
  virtual base::Error revokePreparedReconciliationAttachments(
      std::vector<cspsupervisor::ReconcileID> attachments) = 0;

  // The runtime's tables; never null while the runtime lives.
  virtual joinApprovalTable& joinApprovals() = 0;
  virtual localAccessTable& localAccess() = 0;
};

}  // namespace cspsessionhosts
