// CompanionSupervisor: the one in-memory authority of a companion run over
// its attachments, channels, application handles and connections, resources
// and the Mobile gate, per boot.
//
// States:
//
//   (New) STOPPED --Start--> STARTING --> WAITING (new boot)
//   STARTING --gate snapshot refused, random source failed,
//              gate generation exhausted--> FAULTED
//   WAITING --an attachment admitted--> SERVING
//   SERVING --return to waiting--> WAITING (keep-waiting) or STOPPED (boot ended)
//   any but STOPPED, DRAINING --EmergencyStop--> DRAINING --> STOPPED
//
// FAULTED is left only through EmergencyStop; Start is taken only in STOPPED.
// Every start draws a new boot generation and replaces every per-boot
// registry (attachments, channel lifecycle, application handles and
// runtimes, resource ledger, pending connections, resource coordinator,
// authenticated contexts); the consent authority survives every boot.
//
// The Mobile gate (OPEN, CLOSING, COMMITTED_CLEANUP_PENDING, DETACHED,
// RETURNING) starts each boot from the persisted state read through the
// start-up loader (DETACHED without one). Every admitted operation holds an
// operation admission lease; "mobile_only" ones are refused unless OPEN.
// Every release fires the admission signal and replaces it with a new one.
//
// Locks, outermost first: the consent authority; the supervisor lock `mu_`
// (base::WriterPreferringMutex: admissions, Start, the return to waiting and the
// phases of EmergencyStop take it exclusively; the tick, resolutions and
// state readers shared — with glibc's reader-preferring std::shared_mutex
// a steady stream of readers would starve admissions); the handle registry's
// mutex; then the attachment registry, attachments, channel lifecycle,
// runtime registry, resource coordinator and authenticated contexts, each
// for its own short step. The lock is not re-entrant: nothing here takes it
// again while holding it. Application runtimes and pending connections are
// closed with no lock held. A terminal close never waits for finalization
// leases with the supervisor lock held (their holders take its write side
// on the way to release); the tick drops both locks to wait and then runs
// its pass again from the start, and the channel close, session end, rekey
// commit, detach and revoke run their guard and checks again.
//
// Attachment operations: proposals take the lock exclusively (also while the
// cooperative admission authority is asked, which never calls back); every
// per-attachment operation runs inside a guard that holds it shared and
// relies on the attachment's own lock to order two transitions of one
// attachment; a channel reserve, bind or rekey begin also takes the handle
// registry's lock, as the terminal closes do, so it never lands between an
// attachment's move and the close of its channels. Consent decisions and enrollment steps commit
// with no supervisor lock held, inside the consent authority's mutex; a post-join enrollment holds
// that mutex across the primary endpoint's registration, at most its time-out of 120 s.
//
// Usage sketch (the runtime's):
//
//   auto sup = CompanionSupervisor::New(&gate, StartupOrigin("local_cli"), keepWaiting,
//                                       &vault, &vault, limit, authority, loader, {broker});
//   if (!sup) return sup.error();
//   if (auto err = (*sup)->Start()) return err;
//   auto a = (*sup)->Propose(proposal);                       // SERVING
//   (*sup)->BeginAuthentication((*a)->ID); (*sup)->AuthenticationComplete((*a)->ID, transcript);
//   (*sup)->Authorize((*a)->ID, request, maintenanceTimes);    // vault, then memory
//   (*sup)->ReserveChannel(id, channel, slot, 1); AdvanceChannel(..HANDSHAKING); BindChannel(..);
//   (*sup)->EndChannelSession(id, channel->ID, now);           // ENDED, back to waiting
//   every 250 ms: (*sup)->TickMaintenance();
//   on close:    (*sup)->EmergencyStop("local_runtime_stop");
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "base/sync.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/application_binding.h"
#include "companion/attachsupervisor/application_handles.h"
#include "companion/attachsupervisor/application_runtimes.h"
#include "companion/attachsupervisor/attachment_context.h"
#include "companion/attachsupervisor/attachment_operations.h"
#include "companion/attachsupervisor/attachment_overview.h"
#include "companion/attachsupervisor/authenticated_context.h"
#include "companion/attachsupervisor/channel_lifecycle.h"
#include "companion/attachsupervisor/consent_authority.h"
#include "companion/attachsupervisor/enrollment_steps.h"
#include "companion/attachsupervisor/ids.h"
#include "companion/attachsupervisor/login_adoption.h"
#include "companion/attachsupervisor/media_session.h"
#include "companion/attachsupervisor/mobile_admissions.h"
#include "companion/attachsupervisor/mobile_detach.h"
#include "companion/attachsupervisor/mobile_detach_startup.h"
#include "companion/attachsupervisor/mobile_return.h"
#include "companion/attachsupervisor/operation_admission.h"
#include "companion/attachsupervisor/resource_coordinator.h"
#include "companion/attachsupervisor/vocabulary.h"
#include "companion/cspfeature/gate.h"
#include "companion/csploginflow/manager.h"
#include "companion/cspsupervisor/persistence.h"

namespace continuous {
class Clock;
}  // namespace continuous
namespace csppostjoin {
class CompanionRouteSetAuthority;
}  // namespace csppostjoin

namespace attachsupervisor {

inline const base::FixedError ErrSupervisorGate{"QS-CSP-1 supervisor feature gate rejected"};
inline const base::FixedError ErrDurableDependencies{"durable supervisor dependencies required"};
inline const base::FixedError ErrAttachmentLimit{
    "Supervisor cooperative attachment limit rejected"};
inline const base::FixedError ErrCooperativeAuthorityRequired{
    "Supervisor cooperative admission authority required"};
inline const base::FixedError ErrStartRejected{"supervisor start rejected"};
inline const base::FixedError ErrStartupAuthority{"mobile detach startup authority unavailable"};
inline const base::FixedError ErrGateGenerationExhausted{"mobile gate generation exhausted"};
inline const base::FixedError ErrEmergencyStop{"supervisor emergency stop rejected"};
inline const base::FixedError ErrAdmissionBinding{"operation admission binding rejected"};
inline const base::FixedError ErrAdmissionBoot{"operation admission boot unavailable"};
inline const base::FixedError ErrAdmissionAttachment{"operation admission attachment unavailable"};
inline const base::FixedError ErrAdmissionNotConnected{
    "operation admission attachment is not connected"};
inline const base::FixedError ErrMobileAdmissionClosed{"mobile operation admission is closed"};
inline const base::FixedError ErrAdmissionExhausted{"operation admission identifier exhausted"};

inline const base::FixedError ErrProducerOwner{"closed producer attachment owner rejected"};
inline constexpr std::string_view kReasonTemporaryProducerClosed = "temporary_producer_closed";

inline constexpr std::string_view kReasonMaintenanceClockUnavailable =
    "maintenance_clock_unavailable";
inline constexpr std::string_view kReasonMaintenanceAuthorizationExpired =
    "maintenance_authorization_expired";

class OperationJournal;

// Confirms a second or third attachment; takes only its own lock and never
// calls the supervisor, which calls it holding its lock exclusively.
class CooperativeAdmissionAuthority {
 public:
  virtual ~CooperativeAdmissionAuthority() = default;
  virtual base::Error AuthorizeAdditionalAttachment(
      const BootGeneration& boot, const AttachmentProposal& proposal,
      const EffectiveConsent* consent, const std::vector<AttachmentOverview>& overviews) = 0;
};

struct WaitingInventory {
  std::int64_t ActiveAttachments = 0;
  std::int64_t RetainedAttachments = 0;
  std::int64_t PendingApplicationStreams = 0;
  std::int64_t LiveChannels = 0;
  std::int64_t ApplicationHandles = 0;
  std::int64_t ApplicationRuntimes = 0;
  std::int64_t AuthenticatedContexts = 0;
  std::int64_t HeldResources = 0;
  std::int64_t PendingResources = 0;
  std::int64_t ReconciliationOperations = 0;
  std::int64_t MobileOperationAdmissions = 0;
  std::int64_t MobileLifecycleTransitions = 0;

  // Every count but RetainedAttachments is zero.
  bool emptyForWaiting() const;
  friend bool operator==(const WaitingInventory&, const WaitingInventory&) = default;
};

struct MobileGateSnapshotResult {
  MobileGateState State = MobileGateState::kDetached;
  std::uint64_t Generation = 0;
  BootGeneration Boot;
};

struct ApplicationRuntimeSnapshotResult {
  std::shared_ptr<ResourceLedger> Ledger;
  BootGeneration Boot;
  std::shared_ptr<const base::Signal> BootDone;
  bool Ok = false;
};

class CompanionSupervisor : public OperationAdmissionController,
                            public std::enable_shared_from_this<CompanionSupervisor> {
 public:
  // Checks, in this order: the gate has mode 2 (ErrSupervisorGate); the
  // origin validates (ErrStartupOrigin); both persistences are given
  // (ErrDurableDependencies); the limit (0 becomes 1) is 1 to 3
  // (ErrAttachmentLimit); a limit of 2 or 3 has an authority
  // (ErrCooperativeAuthorityRequired). Then the operation journal is built
  // over the journal persistence; when it offers retention, settled
  // operations are given back first, and when it offers a loader, every
  // stored record is loaded and recovered (their errors unchanged). The
  // result is "STOPPED" with the gate "OPEN" at generation 1. The
  // persistences, authority, loader and blockers outlive the supervisor.
  // `ledgers` makes the application resource ledger of each boot, here and
  // at every Start (the application layer's cspapplication::NewResourceLedger);
  // without it every boot gets a ledger without tables, which application
  // hosts refuse.
  static base::Result<std::shared_ptr<CompanionSupervisor>> New(
      const cspfeature::Gate* gate, StartupOrigin origin, bool keepWaiting,
      cspsupervisor::ConsentPersistence* consent, cspsupervisor::JournalPersistence* journal,
      int maximumAttachments, CooperativeAdmissionAuthority* cooperative,
      MobileDetachStartupLoader* startup, std::vector<MobileDetachDurableBlocker*> blockers,
      ResourceLedgerFactory ledgers = {});

  CompanionSupervisor(const CompanionSupervisor&) = delete;
  CompanionSupervisor& operator=(const CompanionSupervisor&) = delete;
  ~CompanionSupervisor() override;

  // Starts a boot. Errors: ErrStartRejected (not "STOPPED"; nothing
  // changes); ErrStartupAuthority (loader failed or snapshot inconsistent),
  // the random source's error, ErrGateGenerationExhausted — each leaving
  // "FAULTED".
  base::Error Start();

  SupervisorState State() const;
  attachsupervisor::BootGeneration BootGeneration() const;
  std::shared_ptr<attachsupervisor::ResourceCoordinator> ResourceCoordinator() const;
  int MaximumAttachments() const { return maximumAttachments_; }
  LocalConsentAuthority& ConsentAuthority() const { return *consent_; }
  // Built by New and kept across every boot; no lock.
  attachsupervisor::OperationJournal& OperationJournal() const { return *journal_; }
  // The current boot's handle registry as the application's resolver.
  std::shared_ptr<BindingResolver> ApplicationBindingResolver() const;

  // The ledger, boot and boot signal a host binds to; Ok only in "WAITING"
  // or "SERVING" with a boot.
  ApplicationRuntimeSnapshotResult ApplicationRuntimeSnapshot() const;
  // True only for the current boot and ledger (same object) in "WAITING" or
  // "SERVING".
  bool ValidateApplicationRuntimeEpoch(const attachsupervisor::BootGeneration& boot,
                                       const std::shared_ptr<ResourceLedger>& ledger) const;
  // The filed attachment's maintenance clock when it belongs to this boot.
  std::function<base::WallTime()> MaintenanceClock(const AttachmentID& id) const;

  // The periodic step judged against `now` for every attachment.
  void Tick(base::WallTime now);
  // The same with each attachment judged by its own maintenance clock; the
  // runtime calls this every 250 ms.
  void TickMaintenance();

  attachsupervisor::WaitingInventory WaitingInventory() const;

  // The return to waiting: in "SERVING" with nothing held, drops terminal
  // attachments and goes to "WAITING" (keep-waiting) or ends the boot.
  void afterAttachmentTerminal();
  void afterAttachmentTerminalLocked();

  // Ends the boot: every binding closed, every attachment ended with
  // `reason`, runtimes, contexts, channels and pending connections closed,
  // then "STOPPED". Waits (lock released) for an in-flight Mobile return
  // completion. Errors: ErrEmergencyStop (empty reason, "STOPPED",
  // "DRAINING").
  base::Error EmergencyStop(std::string_view reason);

  // ---- Overviews and producer retirement ---------------------------------------------

  // The overviews of the current boot's active attachments, sorted by ID
  // bytes; empty unless "WAITING" or "SERVING".
  std::vector<AttachmentOverview> ActiveAttachmentOverviews() const;
  // The same for a caller that holds the supervisor lock (either side).
  std::vector<AttachmentOverview> activeAttachmentOverviewsLocked() const;

  // Ends an attachment whose temporary producer connection closed, once
  // nothing of it is in use. Never waits for a lock: a busy supervisor or
  // registry, a state it cannot end from, or anything still in use answers
  // false (ask again later); an attachment already gone, replaced, of
  // another boot or terminal answers true. Once it ended the attachment, the
  // return to waiting follows unless the journal is busy writing; then the
  // next tick's does it. Errors: ErrProducerOwner (no
  // context, zero boot, or a boot not the context's); the termination's,
  // with false.
  base::Result<bool> EndClosedProducerAttachment(const std::shared_ptr<AttachmentContext>& context,
                                                 const attachsupervisor::BootGeneration& boot);

  // ---- Mobile gate and operation admission -----------------------------------------

  // A lease for the binding. Errors, in this order: ErrAdmissionBinding;
  // ErrAdmissionBoot; ErrAdmissionAttachment; ErrAdmissionNotConnected;
  // ErrMobileAdmissionClosed ("mobile_only" unless the gate is "OPEN");
  // ErrAdmissionExhausted.
  base::Result<std::shared_ptr<OperationAdmissionLease>> AcquireOperationAdmission(
      const OperationAdmissionBinding& binding) override;
  MobileGateSnapshotResult MobileGateSnapshot() const;
  // The current admission signal: notified at the next admission release.
  std::shared_ptr<const base::Signal> MobileAdmissionSignal() const;

  // ---- Mobile detach transaction (mobile_detach.h) ----------------------------------

  base::Result<LocalMobileDetachHandle> PrepareLocalMobileDetach();
  base::Result<MobileDetachGateToken> ConfirmLocalMobileDetach(
      const LocalMobileDetachHandle& handle);
  base::Error WaitLocalMobileDetachDrain(const base::Context* ctx,
                                         const MobileDetachGateToken& token);
  base::Error ValidateLocalMobileDetachJournal(const MobileDetachGateToken& token,
                                               const std::vector<AttachmentID>& attachments);
  base::Error ValidateLocalMobileDetachTargets(
      const MobileDetachGateToken& token,
      const std::vector<MobileDetachFinalizationTarget>& targets,
      const std::vector<AttachmentID>& catalogEligible);
  base::Result<std::vector<AttachmentID>> CurrentMobileDetachTargetAttachments(
      const attachsupervisor::BootGeneration& boot, const std::vector<AttachmentID>& catalog);
  bool RollbackLocalMobileDetach(const MobileDetachGateToken& token);
  base::Result<std::shared_ptr<MobileDetachEffectLease>> AuthorizeLocalMobileDetachEffect(
      const MobileDetachGateToken& token,
      const std::vector<MobileDetachFinalizationTarget>& targets,
      const std::array<std::uint8_t, 32>& catalogTargetDigest,
      const std::vector<std::shared_ptr<ChannelFinalizationLease>>& finalizers,
      const std::vector<AttachmentID>& catalogEligible);
  base::Error PublishLocalMobileDetachCommitted(const MobileDetachGateToken& token);
  base::Error PublishLocalMobileDetachCleanupComplete(const MobileDetachGateToken& token);
  base::Error PublishRecoveredMobileDetachCleanupComplete(
      const std::array<std::uint8_t, 32>& attempt);

  // ---- Mobile return (mobile_return.h) -------------------------------------------------

  base::Result<LocalMobileReturnHandle> PrepareLocalMobileReturn();
  base::Result<MobileReturnGateToken> ConfirmLocalMobileReturn(
      const LocalMobileReturnHandle& handle);
  base::Error ValidateLocalMobileReturnTargets(
      const MobileReturnGateToken& token,
      const std::vector<MobileDetachFinalizationTarget>& targets);
  bool RollbackLocalMobileReturn(const MobileReturnGateToken& token);
  base::Result<std::shared_ptr<MobileReturnEffectLease>> AuthorizeLocalMobileReturnEffect(
      const MobileReturnGateToken& token,
      const std::vector<MobileDetachFinalizationTarget>& targets,
      const std::array<std::uint8_t, 32>& catalogTargetDigest,
      const std::vector<std::shared_ptr<ChannelFinalizationLease>>& finalizers);
  base::Error PublishLocalMobileReturnCommitted(const MobileReturnGateToken& token);
  base::Result<std::shared_ptr<MobileReturnCompletionLease>> AuthorizeLocalMobileReturnCompletion(
      const MobileReturnGateToken& token,
      const std::vector<MobileDetachFinalizationTarget>& targets,
      const std::array<std::uint8_t, 32>& persistentDigest,
      const std::vector<std::shared_ptr<ChannelFinalizationLease>>& finalizers);
  base::Result<std::shared_ptr<RecoveredMobileReturnCompletionLease>>
  AuthorizeRecoveredMobileReturnCompletion(const std::array<std::uint8_t, 32>& attempt,
                                           const std::array<std::uint8_t, 32>& persistentDigest);
  base::Error PublishLocalMobileReturnOpen(const MobileReturnGateToken& token);
  base::Error PublishRecoveredMobileReturnOpen(const std::array<std::uint8_t, 32>& attempt);

  // ---- Media sessions (media_session.h); every error is ErrMediaSession -------------

  // The session of a channel live for media at `now`.
  base::Result<MediaSession> MediaSessionForChannel(const base::Context* ctx, const ChannelKey& key,
                                                    base::WallTime now);
  // The session of the one channel live for media whose attachment has this
  // target and controller; none or two such channels are refused.
  base::Result<MediaSession> SelectMediaSession(const base::Context* ctx, const Hash32& target,
                                                const Hash32& controller, base::WallTime now);
  // A TURN grant bound to the channel's binding at `now`.
  base::Result<turnaccess::Grant> MediaCredentialScope(const base::Context* ctx,
                                                       const ChannelKey& key,
                                                       const MediaScopeRequest& request,
                                                       base::WallTime now);
  // The permit for the channel's grant, signed with this companion's
  // identity key `privateKey` (64 bytes).
  base::Result<turnaccess::SessionPermit> SignMediaSessionPermit(
      const base::Context* ctx, const ChannelKey& key, const MediaScopeRequest& request,
      const MediaPermitContext& context, base::ByteView privateKey, base::WallTime now);

  // ---- Application connections and runtimes ----------------------------------------

  // A pending slot for a login connection of the current boot. Errors:
  // ErrPendingConnection; ErrPendingConnectionLimit (other boot or ledger,
  // not "WAITING"/"SERVING", 16 pending); ErrPendingConnectionExhausted.
  base::Result<std::shared_ptr<ApplicationConnectionLease>> AcquireApplicationConnection(
      const attachsupervisor::BootGeneration& boot, const std::shared_ptr<ResourceLedger>& ledger,
      std::shared_ptr<ClosableConnection> connection);
  std::size_t PendingApplicationConnections() const;
  // Errors: ErrRuntimeRegistration; ErrRuntimeNoBinding;
  // ErrRuntimeAlreadyRegistered.
  base::Error RegisterApplicationRuntime(const AttachmentID& attachment, const ChannelID& channel,
                                         std::shared_ptr<ApplicationChannelRuntime> runtime);
  void UnregisterApplicationRuntime(const ChannelID& channel,
                                    const ApplicationChannelRuntime* runtime);

  // A lease for one authenticated request context of `id`, which must be
  // "CONNECTED" in `boot`, the running boot, while "WAITING" or "SERVING".
  // Errors: ErrAuthenticatedContext (zero identifier or boot);
  // ErrAuthenticatedContextOwner; the registry's (ErrAuthenticatedContextLimit).
  base::Result<std::shared_ptr<AuthenticatedContextLease>> AcquireAuthenticatedContext(
      const AttachmentID& id, const attachsupervisor::BootGeneration& boot);
  // ---- Committed login adoption (login_adoption.h) ------------------------------------

  // Adopts the committed login of `handoff` for the connection of `lease`,
  // route "direct_companion"; `clock` is called once and its time is the
  // adoption's now. Errors before the handoff is consumed (it stays in
  // place): ErrLoginLeaseHandoff (no lease, handoff or clock, or a lease of
  // another supervisor); the projection's error. Then ErrLoginProvenance
  // when the handoff yields nothing; after that every refusal closes the
  // secure channel: the texts of login_adoption.h, ErrHandleRandomness,
  // ErrHandleCollision, ErrAttachmentLimitReached,
  // ErrCooperativeConfirmation, restoreAuthorizedAttachment's and the
  // registry's, the resolution's. On success the lease's pending record is
  // consumed, so its finish leaves the connection open.
  base::Result<AdoptedLogin> AdoptCommittedLoginWithLease(
      const std::shared_ptr<ApplicationConnectionLease>& lease,
      const std::shared_ptr<csploginflow::ConnectedHandoff>& handoff,
      const std::function<base::WallTime()>& clock, base::Reader* random);
  // The same for the route "via_mobile": refused unless the Mobile gate is
  // "OPEN" (ErrMobileLoginGateClosed).
  base::Result<AdoptedLogin> AdoptCommittedMobileLoginWithLease(
      const std::shared_ptr<ApplicationConnectionLease>& lease,
      const std::shared_ptr<csploginflow::ConnectedHandoff>& handoff,
      const std::function<base::WallTime()>& clock, base::Reader* random);
  // Without a lease, at `now`: ErrLoginHandoff (no handoff, zero time), then
  // as above.
  base::Result<AdoptedLogin> AdoptCommittedLogin(
      const std::shared_ptr<csploginflow::ConnectedHandoff>& handoff, base::WallTime now,
      base::Reader* random);
  base::Result<AdoptedLogin> AdoptCommittedMobileLogin(
      const std::shared_ptr<csploginflow::ConnectedHandoff>& handoff, base::WallTime now,
      base::Reader* random);

  // ---- Attachment and channel operations (supervisor_admission.cpp,
  //      supervisor_consent.cpp, supervisor_channels.cpp) -------------------------------

  // Admits a controller under a new random identifier. Errors, in this
  // order: the random source's; ErrNotAccepting; ErrAdmissionMobileTransition
  // (gate CLOSING, COMMITTED_CLEANUP_PENDING or RETURNING);
  // ErrAttachmentLimitReached (detached attachments count);
  // ErrCooperativeConfirmation (an attachment is active and the cooperative
  // authority is missing or refuses; it is asked, with the lock held, only
  // then); newAttachment's and the registry's, unchanged. The supervisor
  // becomes "SERVING".
  base::Result<std::shared_ptr<AttachmentContext>> Propose(const AttachmentProposal& proposal);
  // The same; the cooperative authority is shown its own copy of `consent`
  // (the attachment does not hold it).
  base::Result<std::shared_ptr<AttachmentContext>> ProposeWithAdmissionConsent(
      const AttachmentProposal& proposal, const EffectiveConsent& consent);
  // The same under a given identifier for the given boot: ErrReservedProposal
  // (zero identifier or boot, before any lock); ErrReservedBootChanged.
  base::Result<std::shared_ptr<AttachmentContext>> ProposeReserved(
      const AttachmentID& id, const attachsupervisor::BootGeneration& boot,
      const AttachmentProposal& proposal);

  base::Error BeginAuthentication(const AttachmentID& id);
  base::Error AuthenticationComplete(const AttachmentID& id, const Hash32& transcript);

  // Commits the consent durably, then applies it if the attachment is still
  // the one filed in this boot. At most one maintenance time
  // (ErrMaintenanceTime, before anything is read); with none the clock is
  // anchored at the request's AuthorizedAt. A failure after the commit is
  // the consent authority's recovery error.
  base::Result<EffectiveConsent> Authorize(const AttachmentID& id, const ConsentRequest& request,
                                           std::span<const base::WallTime> maintenance = {});
  // Commits the denial durably (at the system wall time), applies it, then
  // runs the return to waiting.
  base::Error Deny(const AttachmentID& id, std::string_view reason);

  base::Error ReserveChannel(const AttachmentID& id, std::shared_ptr<Channel> channel,
                             const ChannelSlotID& slot, std::uint64_t generation);
  base::Error AdvanceChannel(const AttachmentID& id, const ChannelID& channel, ChannelState to);
  // Binds a HANDSHAKING channel; when the attachment refuses it the channel
  // is closed, so none stays BOUND without its attachment.
  base::Error BindChannel(const AttachmentID& id, const ChannelID& channel);
  base::Error BeginChannelRekey(const AttachmentID& id, const ChannelID& predecessor,
                                std::shared_ptr<Channel> replacement, const ChannelSlotID& slot,
                                std::uint64_t generation);
  // Makes the replacement BOUND, closes the predecessor's handles, drains its
  // runtime until now + 5 s (the tick closes it after). Errors:
  // ErrRekeyBinding, ErrMobileChannelClosed, ErrRekeyPredecessorChanged, the
  // lifecycle's and the attachment's.
  base::Error CommitChannelRekey(const AttachmentID& id, const ChannelID& replacement,
                                 base::WallTime now);
  // Closes a channel the application never served; the last one leaves the
  // attachment DETACHED. ErrChannelClose (unknown, other owner, zero time).
  base::Error CloseChannel(const AttachmentID& id, const ChannelID& channel, base::WallTime now);
  // Closes a served channel; the last one ends the attachment ENDED
  // ("session_ended"), then the return to waiting runs.
  base::Error EndChannelSession(const AttachmentID& id, const ChannelID& channel,
                                base::WallTime now);
  // All zero when there is no registry.
  attachsupervisor::ChannelLifecycleSnapshot ChannelLifecycleSnapshot(const AttachmentID& id) const;
  base::Result<attachsupervisor::ChannelKey> InstallApplicationHandle(const AttachmentID& id,
                                                                      const ChannelID& channel,
                                                                      base::Reader* random);
  // Keeps resource leases and consent; the tick ends it when its window passes.
  base::Error Detach(const AttachmentID& id, base::WallTime now);
  // Ends the attachment REVOKED with `reason` (empty: the attachment's
  // ErrTerminalTransition, nothing changes), then the return to waiting.
  base::Error Revoke(const AttachmentID& id, std::string_view reason);

  // The filed context whatever its state; null when none.
  std::shared_ptr<AttachmentContext> Attachment(const AttachmentID& id) const;
  // Only in "SERVING" for a connected attachment of this boot.
  std::optional<attachsupervisor::ConnectedAttachmentSnapshot> ConnectedAttachmentSnapshot(
      const AttachmentID& id) const;

  // False (no error) while the journal holds an OUTCOME_UNKNOWN "mobile_only"
  // operation of the attachment; the ErrDirect... texts otherwise.
  base::Result<bool> DirectCompanionReadiness(const AttachmentID& id,
                                              const attachsupervisor::BootGeneration& boot,
                                              const ChannelSlotID& slot, std::uint64_t generation);
  base::Result<std::shared_ptr<ChannelFinalizationLease>> AcquireDirectCompanionFinalization(
      const AttachmentID& id, const attachsupervisor::BootGeneration& boot,
      const ChannelSlotID& slot, std::uint64_t generation, base::WallTime now);

  // A step run by a guard with the supervisor lock held shared.
  using AttachmentTransition =
      std::function<base::Error(AttachmentContext&, attachsupervisor::ResourceCoordinator&)>;
  struct AttachmentSnapshot {
    std::shared_ptr<AttachmentContext> Context;
    attachsupervisor::BootGeneration Boot;
  };
  // The three guards; the enrollment steps frame their durable commits with
  // the last two.
  base::Error withAttachmentForCurrentBoot(const AttachmentID& id,
                                           const AttachmentTransition& transition);
  base::Result<AttachmentSnapshot> attachmentSnapshotForCurrentBoot(const AttachmentID& id) const;
  base::Error withExpectedAttachment(const std::shared_ptr<AttachmentContext>& context,
                                     const attachsupervisor::BootGeneration& boot,
                                     const AttachmentTransition& transition);

  // ---- Enrollment steps (supervisor_enrollment.cpp) ----------------------------------

  // Commits the consent record with the pending enrollment, then moves the
  // attachment to "CONSENT_CONFIRMED_PENDING_ENROLMENT". Errors:
  // ErrEnrollmentPersistenceUnavailable; the snapshot guard's;
  // ErrEnrollmentSubstitution (the consent names other hashes; nothing is
  // written); the consent authority's and the persistence's.
  base::Result<PreparedEnrollment> PrepareEnrollment(const AttachmentID& id,
                                                     const ConsentRequest& request,
                                                     const cspenroll::EnrollmentConsent& consent);
  // The post-join form: route set prepared and stored, primary endpoint
  // registered (the consent authority's mutex held, at most the time-out),
  // its waiting observation stored, then the pending enrollment; the
  // attachment moves after the last write.
  base::Result<PreparedEnrollment> PrepareEnrollmentWithRouteSet(
      const AttachmentID& id, const ConsentRequest& request,
      const cspenroll::EnrollmentConsent& consent, base::WallTime activation, base::WallTime now,
      csppostjoin::CompanionRouteSetAuthority* authority,
      const RegisterPrimaryEndpoint& registerEndpoint, const cspidentity::Binding& agent,
      const cspidentity::Binding& companion);
  base::Result<cspsupervisor::RegistrationExchange> PrepareRegistrationResponse(
      const AttachmentID& id, const cspsupervisor::PreparedConsent& prepared,
      const cspenroll::EnrollmentConsent& consent, const cspenroll::RegistrationRequest& request,
      base::ByteView serverSetupSecret, base::WallTime now);
  // A replay (attachment already "AUTHORIZED_AWAITING_AGENT_ACK") returns the
  // stored receipt with Duplicate and moves nothing.
  base::Result<cspsupervisor::EnrollmentReceipt> CommitEnrollment(
      const AttachmentID& id, const cspsupervisor::PreparedConsent& prepared,
      const cspenroll::EnrollmentConsent& consent, const cspenroll::RegistrationRequest& request,
      const cspenroll::RegistrationResponse& response, const cspenroll::RegistrationUpload& upload,
      base::ByteView companionPrivate, base::WallTime now);
  base::Error ConfirmEnrollmentAck(const AttachmentID& id, base::ByteView enrollmentID,
                                   base::ByteView ack, base::ByteView confirmationKey,
                                   base::WallTime now);

 private:
  friend class ApplicationHandleRegistry;
  friend class ApplicationConnectionLease;
  friend class operationAdmissionLease;
  friend class MobileDetachEffectLease;
  friend class MobileReturnEffectLease;
  friend class MobileReturnCompletionLease;
  friend class RecoveredMobileReturnCompletionLease;
  friend class MobileDetachTestPeer;
  friend class CompanionSupervisorTestPeer;
  friend class LoginAdoptionTestPeer;
  friend class MediaSession;
  friend class MediaSessionTestPeer;

  struct pendingApplicationConnection {
    std::shared_ptr<ClosableConnection> connection;
    AttachmentID owner;
  };
  using RuntimeList = std::vector<std::shared_ptr<ApplicationChannelRuntime>>;
  // Prepares an enrollment of `target` through `persist`; the consent is
  // confirmed on the attachment only while it is still the one filed then.
  base::Result<cspsupervisor::PreparedConsent> prepareEnrollmentOf(const AttachmentSnapshot& target,
                                                                   const ConsentPersist& persist,
                                                                   const ConsentRequest& request);

  // The adoption (login_adoption.cpp) and phase B's inputs.
  struct loginAdoption;
  base::Result<AdoptedLogin> adoptCommittedLoginWithLease(
      const std::shared_ptr<ApplicationConnectionLease>& lease,
      const std::shared_ptr<csploginflow::ConnectedHandoff>& handoff,
      const std::function<base::WallTime()>& clock, base::Reader* random, Route route);
  base::Result<AdoptedLogin> adoptCommittedLogin(
      const std::shared_ptr<csploginflow::ConnectedHandoff>& handoff, base::WallTime now,
      base::Reader* random, Route route);
  // A projection whose source is `source`, on loginClock_ when one is set.
  base::Result<std::shared_ptr<cspcontinuous::Projection>> newLoginProjection(
      const std::function<base::WallTime()>& source) const;
  base::Result<CommittedApplicationBinding> adoptCommittedLoginSnapshotWithTime(
      base::WallTime now, base::Reader* random, const ApplicationConnectionLease* lease,
      Route route, const csploginflow::ConnectedChannelResult& result,
      std::shared_ptr<cspcontinuous::Projection> projection);
  // One run of phase B under the exclusive lock; the marks to wait for when
  // a predecessor handle is still finalizing (the pass undid itself).
  struct loginAdoptionPass;
  loginAdoptionPass adoptLoginLocked(const loginAdoption& in, ApplicationHandleRegistry& handles);

  CompanionSupervisor() = default;
  // New with the wall clock that dates the journal's retention.
  static base::Result<std::shared_ptr<CompanionSupervisor>> newSupervisor(
      const cspfeature::Gate* gate, StartupOrigin origin, bool keepWaiting,
      cspsupervisor::ConsentPersistence* consent, cspsupervisor::JournalPersistence* journal,
      int maximumAttachments, CooperativeAdmissionAuthority* cooperative,
      MobileDetachStartupLoader* startup, std::vector<MobileDetachDurableBlocker*> blockers,
      base::WallClock& wall, ResourceLedgerFactory ledgers);
  // A new boot's empty ledger: the factory's, else one without tables.
  std::shared_ptr<ResourceLedger> newBootLedger() const;

  // Admission steps 1-6 under the exclusive lock.
  base::Result<std::shared_ptr<AttachmentContext>> proposeLocked(const AttachmentID& id,
                                                                 const AttachmentProposal& proposal,
                                                                 const EffectiveConsent* consent);
  // Guard 1's checks; the caller holds the lock (either side).
  base::Result<std::shared_ptr<AttachmentContext>> currentAttachmentLocked(
      const AttachmentID& id) const;
  // The channel rule of the Mobile gate; the caller holds the lock.
  bool channelAdmittedLocked(const Channel& channel) const;
  // A terminal close inside guard 1 (see supervisor_channels.cpp).
  struct terminalStep;
  base::Error withTerminalClose(const AttachmentID& id, const terminalStep& step);
  base::Error closeChannel(const AttachmentID& id, const ChannelID& channel, base::WallTime now,
                           bool endSession);
  // The media operations' bodies (media_session.cpp); the caller holds the
  // supervisor lock shared and the handle registry's mutex.
  struct mediaChannel;
  std::optional<mediaChannel> liveMediaChannelLocked(const BindingPtr& binding,
                                                     base::WallTime now) const;
  base::Result<turnaccess::Grant> mediaCredentialScopeLocked(const base::Context& ctx,
                                                             const ChannelKey& key,
                                                             const MediaScopeRequest& request,
                                                             base::WallTime now) const;
  base::Result<base::WallTime> mediaAuthorizationExpiry(const base::Context& ctx,
                                                        const ChannelKey& key,
                                                        base::WallTime now) const;

  void tick(bool maintenance, base::WallTime now);
  // One pass over the boot under both locks; the marks of a terminal close
  // that must wait for finalization leases, or nothing when the pass ran to
  // its end.
  std::optional<std::vector<BindingPtr>> tickPassLocked(bool maintenance, base::WallTime now,
                                                        RuntimeList& toClose);
  attachsupervisor::WaitingInventory waitingInventoryLocked() const;
  // With `onlyTry` the journal is only tried: nothing while it is busy.
  std::optional<attachsupervisor::WaitingInventory> waitingInventoryLocked(bool onlyTry) const;
  // The return to waiting; with `onlyTry` it never waits for the journal and
  // is left to the next one while the journal is busy.
  void returnToWaitingLocked(bool onlyTry);
  void closeBootLocked();
  // The detach transaction's shared checks (mobile_detach.cpp).
  bool matchesMobileDetachTokenLocked(const MobileDetachGateToken& token) const;
  bool mobileDetachDeadlineAliveLocked(base::ContinuousTime now,
                                       const MobileDetachGateToken& token);
  void reopenAfterMobileDetachLocked();
  bool mobileDetachBlockersLiveLocked() const;
  base::Error validateLocalMobileDetachTargetsLocked(
      const MobileDetachGateToken& token,
      const std::vector<MobileDetachFinalizationTarget>& targets,
      const std::vector<AttachmentID>& catalogEligible);
  bool mobileFinalizersActiveLocked(
      const std::vector<MobileDetachFinalizationTarget>& targets,
      const std::vector<std::shared_ptr<ChannelFinalizationLease>>& finalizers,
      bool allowEmpty) const;
  base::Error enterLocalMobileDetachEffect(const MobileDetachEffectLease& lease);
  // The return's checks (mobile_return.cpp).
  bool matchesMobileReturnTokenLocked(const MobileReturnGateToken& token) const;
  bool committedReturnLocked(const std::array<std::uint8_t, 32>& attempt) const;
  base::Error validateMobileReturnTargetInventoryLocked(
      const std::vector<MobileDetachFinalizationTarget>& targets,
      const attachsupervisor::BootGeneration& boot) const;
  base::Error validateLocalMobileReturnTargetsLocked(
      const MobileReturnGateToken& token,
      const std::vector<MobileDetachFinalizationTarget>& targets) const;
  bool completionAllowedLocked(
      const MobileReturnGateToken& token,
      const std::vector<MobileDetachFinalizationTarget>& targets,
      const std::vector<std::shared_ptr<ChannelFinalizationLease>>& finalizers) const;
  base::Error openAfterReturnLocked();
  void finishMobileReturnCompletion(const std::shared_ptr<base::Signal>& signal);
  void releaseAdmission(std::uint64_t id, const OperationAdmissionLease* lease,
                        const attachsupervisor::BootGeneration& boot);
  bool accepting() const {
    return state_ == SupervisorState::kWaiting || state_ == SupervisorState::kServing;
  }

  mutable base::WriterPreferringMutex mu_;
  SupervisorState state_ = SupervisorState::kStopped;
  StartupOrigin origin_;
  attachsupervisor::BootGeneration boot_;
  std::shared_ptr<base::Signal> bootDone_;
  bool keepWaiting_ = false;
  base::Reader* random_ = nullptr;
  std::shared_ptr<AttachmentRegistry> attachments_;
  std::shared_ptr<ChannelLifecycleRegistry> channels_;
  std::shared_ptr<ApplicationHandleRegistry> applicationHandles_;
  std::shared_ptr<ApplicationRuntimeRegistry> applicationRuntimes_;
  ResourceLedgerFactory ledgerFactory_;  // set by New, never changed
  std::shared_ptr<ResourceLedger> applicationLedger_;
  std::map<std::uint64_t, pendingApplicationConnection> applicationPending_;
  std::uint64_t nextPendingID_ = 0;
  std::shared_ptr<AuthenticatedContextRegistry> authenticatedCurl_;
  int maximumAttachments_ = 1;
  CooperativeAdmissionAuthority* cooperativeAdmission_ = nullptr;
  std::unique_ptr<LocalConsentAuthority> consent_;
  cspsupervisor::EnrollmentPersistence* enrollment_ = nullptr;
  std::unique_ptr<attachsupervisor::OperationJournal> journal_;
  std::shared_ptr<attachsupervisor::ResourceCoordinator> resources_;
  MobileGateState mobileGateState_ = MobileGateState::kOpen;
  std::uint64_t mobileGateGeneration_ = 1;
  MobileAdmissionTable mobileAdmissions_;
  // The detach and return transactions fill these; here they are only
  // emptied and counted.
  std::optional<localMobileDetachActive> mobileDetach_;
  std::map<std::array<std::uint8_t, 32>, localMobileDetachPrepared> mobileDetachPrepared_;
  std::optional<localMobileReturnActive> mobileReturn_;
  std::map<std::array<std::uint8_t, 32>, localMobileDetachPrepared> mobileReturnPrepared_;
  bool mobileReturnRecoveryAuthorized_ = false;
  std::shared_ptr<base::Signal> mobileReturnCompletionInFlight_;
  Hash32 mobilePersistentAttempt_{};
  MobileDetachStartupLoader* mobileDetachStartup_ = nullptr;
  std::vector<MobileDetachDurableBlocker*> mobileDurableBlockers_;
  // The detach transaction's clocks: deadlines and its one timer, and the
  // time the durable blockers are asked at.
  base::ContinuousClock* continuous_ = &base::SystemContinuousClock();
  base::WallClock* wall_ = &base::SystemWallClock();
  // The continuous clock login adoptions project their maintenance time on;
  // null for the system's.
  std::shared_ptr<continuous::Clock> loginClock_;
};

}  // namespace attachsupervisor
