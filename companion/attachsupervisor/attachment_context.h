// One attachment in memory, its state machine, and the boot's table of
// attachments.
//
// An AttachmentContext holds what the supervisor knows of one controller that
// it is admitting or has admitted in the current boot. Every transition is one
// method that checks the current state and its inputs and then either changes
// the context completely or fails with one fixed text and changes nothing.
// Neither type knows the supervisor's current boot or state, and neither
// persists anything: the supervisor matches an attachment against its boot
// before it calls a transition, and the consent authority commits to the vault
// before it does.
//
// States (Terminal in vocabulary.h marks the last five):
//
//   (new) --newAttachment--> PROPOSED --beginAuthentication--> AUTHENTICATING
//   AUTHENTICATING --authenticationComplete(transcript)--> AWAITING_LOCAL_Y
//   AWAITING_LOCAL_Y --authorize--> AUTHORIZED_AWAITING_CHANNEL
//                    --confirmEnrollmentConsent--> CONSENT_CONFIRMED_PENDING_ENROLMENT
//                    --deny--> DENIED
//   CONSENT_CONFIRMED_PENDING_ENROLMENT --enrollmentCommitted--> AUTHORIZED_AWAITING_AGENT_ACK
//   AUTHORIZED_AWAITING_AGENT_ACK --agentAuthorizedAck--> AUTHORIZED_AWAITING_CHANNEL
//   AUTHORIZED_AWAITING_CHANNEL, CONNECTED, DETACHED --bindChannel--> CONNECTED
//   CONNECTED --detach, or channelClosed of the last channel--> DETACHED
//   DETACHED --expireDetached at the window's end--> EXPIRED
//   any active state --terminate(terminal state, reason)--> that state
//   (new) --restoreAuthorizedAttachment--> AUTHORIZED_AWAITING_CHANNEL
//
// Times: every time argument is the caller's (the wall time or the
// attachment's maintenance time). The zero time is accepted everywhere and
// counts as earlier than every other time; only maintenanceExpired gives it a
// meaning of its own ("the clock is unavailable", hence expired).
//
// Locks: each context has its own reader/writer lock; readers take it shared,
// transitions exclusive, for the whole method. Under it a method may take the
// attachment's ChannelRegistry lock and through it a Channel's, or a Channel's
// alone; never the other way. The AttachmentRegistry's lock comes before a
// context's. Members named in lowerCamel are the supervisor's own entry
// points; a method ending in Locked expects the caller to hold the lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/channel.h"
#include "companion/attachsupervisor/ids.h"
#include "companion/attachsupervisor/vocabulary.h"
#include "companion/cspcontinuous/projection.h"
#include "companion/cspidentity/identity_text.h"
#include "companion/cspidentity/public_id.h"
#include "companion/cspsupervisor/consent_records.h"

namespace attachsupervisor {

using cspsupervisor::EffectiveConsent;

inline constexpr base::Duration kDefaultReconnectWindow = std::chrono::seconds(120);
inline constexpr base::Duration kMaxReconnectWindow = std::chrono::seconds(300);
inline constexpr std::string_view kReasonReconnectWindowExpired = "reconnect_window_expired";

inline const base::FixedError ErrAttachmentProposal{"attachment proposal rejected"};
inline const base::FixedError ErrReconnectWindow{"attachment reconnect window rejected"};
inline const base::FixedError ErrDurableAuthorization{"durable attachment authorization rejected"};
inline const base::FixedError ErrStateTransition{"attachment state transition rejected"};
inline const base::FixedError ErrTranscriptMissing{"attachment transcript missing"};
inline const base::FixedError ErrAttachmentConsent{"attachment consent rejected"};
inline const base::FixedError ErrPendingEnrollmentConsent{"pending enrollment consent rejected"};
inline const base::FixedError ErrCommittedEnrollmentConsent{
    "committed enrollment consent rejected"};
inline const base::FixedError ErrAgentAuthorizedAck{"agent authorization ack rejected"};
inline const base::FixedError ErrAttachmentDenial{"attachment denial rejected"};
inline const base::FixedError ErrNotAuthorizedForChannel{
    "attachment is not authorized for channel binding"};
inline const base::FixedError ErrChannelSubstitution{"channel binding substitution rejected"};
inline const base::FixedError ErrChannelConsentBinding{
    "channel consent or controller binding rejected"};
inline const base::FixedError ErrAttachmentDetach{"attachment detach rejected"};
inline const base::FixedError ErrTerminalTransition{"attachment terminal transition rejected"};
inline const base::FixedError ErrAttachmentRegistryInput{"attachment registry input rejected"};
inline const base::FixedError ErrDuplicateAttachment{"duplicate attachment rejected"};

// What a controller asked for when it arrived; fixed at creation.
struct AttachmentProposal {
  std::string ControllerName;                // not empty
  cspidentity::PublicID ControllerPublicID;  // 100000000 to 999999999
  Hash32 ControllerIdentity{};               // the controller's identity key; not all zero
  cspidentity::Realm Realm;                  // passes Validate
  std::string Profile;                       // not empty
  Hash32 RequestedGrantHash{};               // not all zero
  base::Duration ReconnectWindow{};          // 0 means 120 s; then 0 to 300 s
  base::WallTime AuthorizationExpiry;        // carried, not enforced here
};

// Per-attachment resource identifiers: held and cleared, never filled.
struct AttachmentResources {
  std::string Workspace;
  std::array<std::uint8_t, 16> ShellContextID{};
  std::array<std::uint8_t, 16> QueueID{};
  std::array<std::uint8_t, 16> SecretScopeID{};
};

struct ConnectedAttachmentSnapshot {
  attachsupervisor::AttachmentID ID;
  attachsupervisor::BootGeneration BootGeneration;
  AttachmentProposal Proposal;
  EffectiveConsent Consent;  // the snapshot's own copy
};

class AttachmentContext;
class AttachmentContextTestPeer;
struct AttachmentOverview;

// A context in "PROPOSED" for a valid proposal (reconnect window defaulted),
// with no channels, no consent and no maintenance clock. Errors:
// ErrAttachmentProposal; ErrReconnectWindow (negative, or above 300 s).
base::Result<std::shared_ptr<AttachmentContext>> newAttachment(AttachmentID id, BootGeneration boot,
                                                               AttachmentProposal proposal);

// An authorized attachment rebuilt from durable records for login adoption:
// "AUTHORIZED_AWAITING_CHANNEL" holding a copy of `consent`, no maintenance
// clock. Errors: newAttachment's; ErrDurableAuthorization when the consent is
// incomplete or its transcript hash is all zero.
base::Result<std::shared_ptr<AttachmentContext>> restoreAuthorizedAttachment(
    AttachmentID id, BootGeneration boot, AttachmentProposal proposal,
    const EffectiveConsent& consent);

class AttachmentContext {
 public:
  AttachmentContext(const AttachmentContext&) = delete;
  AttachmentContext& operator=(const AttachmentContext&) = delete;

  const attachsupervisor::AttachmentID ID;
  const attachsupervisor::BootGeneration BootGeneration;
  const AttachmentProposal Proposal;

  // ---- Readers (shared lock) -------------------------------------------------------

  AttachmentState State() const;

  // A copy of the consent while one is held and the state is
  // "AUTHORIZED_AWAITING_CHANNEL", "CONNECTED" or "DETACHED"; nothing
  // otherwise (also for a denied attachment, which keeps its transcript).
  std::optional<EffectiveConsent> Consent() const;

  // The snapshot of a "CONNECTED" attachment of boot `boot` that holds a
  // consent; nothing otherwise.
  std::optional<ConnectedAttachmentSnapshot> connectedSnapshot(
      const attachsupervisor::BootGeneration& boot) const;

  // The overview of an attachment of boot `boot` whose state is not
  // terminal, under one read lock; false otherwise (`out` untouched).
  // Defined with the supervisor's overviews (supervisor_overviews.cpp).
  bool overview(const attachsupervisor::BootGeneration& boot, AttachmentOverview& out) const;

  // The held transcript hash while "AWAITING_LOCAL_Y" with a non-zero one.
  std::optional<Hash32> pendingTranscript() const;

  // validateChannelCandidateLocked under the shared lock.
  base::Error validateChannelCandidate(const std::shared_ptr<Channel>& channel) const;

  // The maintenance clock's reading when one is installed (the zero time when
  // that clock is unavailable); nothing when none is.
  std::optional<base::WallTime> maintenanceTime() const;

  // The installed clock's Now as a function, or an empty function.
  std::function<base::WallTime()> maintenanceClock() const;

  // True when a consent is held, the state is active and either `now` is the
  // zero time or a "bounded" consent's expiry has been reached.
  bool maintenanceExpired(base::WallTime now) const;

  // True only for an attachment of `boot` holding a consent, in
  // "AUTHORIZED_AWAITING_AGENT_ACK", "AUTHORIZED_AWAITING_CHANNEL",
  // "CONNECTED" or "DETACHED", whose proposal (its reconnect window
  // defaulted as at creation) and consent equal these, under one read lock.
  // Defined with the login adoption (login_adoption.cpp).
  bool sameDurableAuthorization(const AttachmentProposal& proposal, const EffectiveConsent& consent,
                                const attachsupervisor::BootGeneration& boot) const;

  // True when "DETACHED" and `now` is not before the reconnect window's end.
  bool detachedExpiryDue(base::WallTime now) const;

  // ---- Transitions (exclusive lock; on failure nothing changes) ---------------------

  // Installs `projection` unless a clock is installed; returns the installed one.
  std::shared_ptr<cspcontinuous::Projection> installMaintenance(
      std::shared_ptr<cspcontinuous::Projection> projection);

  base::Error beginAuthentication();
  base::Error authenticationComplete(const Hash32& transcript);
  base::Error authorize(const EffectiveConsent& consent);
  base::Error confirmEnrollmentConsent(const EffectiveConsent& consent);
  base::Error enrollmentCommitted(const EffectiveConsent& consent);
  base::Error agentAuthorizedAck();
  base::Error deny(std::string_view reason);
  base::Error bindChannel(const std::shared_ptr<Channel>& channel);
  base::Error detach(base::WallTime now);
  void channelClosed(base::WallTime now, const ChannelID& channel);
  base::Error terminate(AttachmentState state, std::string_view reason);
  // terminate(ENDED, reason) only while "DETACHED", checked and done under
  // one hold of the lock so that a channel bound meanwhile keeps the
  // attachment; false (nothing changes) when it is not detached.
  base::Result<bool> endDetachedSession(std::string_view reason);
  bool expireDetached(base::WallTime now);

  // The channel candidate check; the caller holds the lock (either way).
  base::Error validateChannelCandidateLocked(const std::shared_ptr<Channel>& channel) const;

 private:
  friend base::Result<std::shared_ptr<AttachmentContext>> newAttachment(
      attachsupervisor::AttachmentID, attachsupervisor::BootGeneration, AttachmentProposal);
  friend base::Result<std::shared_ptr<AttachmentContext>> restoreAuthorizedAttachment(
      attachsupervisor::AttachmentID, attachsupervisor::BootGeneration, AttachmentProposal,
      const EffectiveConsent&);
  friend class AttachmentContextTestPeer;

  AttachmentContext(attachsupervisor::AttachmentID id, attachsupervisor::BootGeneration boot,
                    AttachmentProposal proposal)
      : ID(id), BootGeneration(boot), Proposal(std::move(proposal)) {}

  base::Error acceptPendingConsent(const EffectiveConsent& consent, AttachmentState to,
                                   const base::Error& refusal);
  void enterDetached(base::WallTime now);
  base::Error terminateLocked(AttachmentState state, std::string_view reason);
  void clearResources();

  mutable std::shared_mutex mu_;
  AttachmentState state_ = AttachmentState::kProposed;
  std::optional<EffectiveConsent> consent_;
  ChannelRegistry channels_;
  base::WallTime detachedUntil_;  // zero when unset
  std::string terminalReason_;
  AttachmentResources resources_;
  std::shared_ptr<cspcontinuous::Projection> maintenance_;
};

// The attachments of the current boot. No size limit of its own: the
// supervisor checks its attachment limit with ActiveCount before Add.
class AttachmentRegistry {
 public:
  // Files the context under its ID. Errors: ErrAttachmentRegistryInput (no
  // context); ErrDuplicateAttachment (the ID is filed; the entry stays).
  base::Error Add(std::shared_ptr<AttachmentContext> context);

  // The filed context, or null.
  std::shared_ptr<AttachmentContext> Get(const AttachmentID& id) const;

  // Removes the entry only when `context` is the very object filed under
  // `id`; false otherwise (also for an all-zero ID or no context).
  bool Remove(const AttachmentID& id, const std::shared_ptr<AttachmentContext>& context);

  // Every filed context, in no particular order.
  std::vector<std::shared_ptr<AttachmentContext>> Snapshot() const;

  // The filed contexts whose state is active.
  std::size_t ActiveCount() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<AttachmentID, std::shared_ptr<AttachmentContext>, IDHash> attachments_;
};

}  // namespace attachsupervisor
