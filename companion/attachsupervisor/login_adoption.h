// Committed login adoption: the supervisor's acceptance of a login the login
// flow has committed, handed over once through its one-shot handoff.
//
// An adoption consumes the handoff, checks the committed result against the
// current boot and against the supervisor's own view of the attachment,
// creates or restores the attachment, publishes the supervisor channel in its
// slot (the slot's first channel, or the rekeyed successor of its current
// one), installs an application handle for it and, with a lease, consumes the
// pending connection record. The caller gets a CommittedApplicationBinding and
// the committed secure channel back; on every refusal after the handoff was
// consumed the secure channel is closed and nothing is returned.
//
// Two phases. Phase A takes no lock: the result's shape, the handle drawn from
// the random source, the derived channel identifier and transcript digest,
// the proposal and consent built by loginAuthorization, the channel built by
// NewChannel. Phase B holds the supervisor lock exclusively and, from the
// handle collision check on, the handle registry's mutex: boot, Mobile gate,
// lease owner, retirement of an expired enrollment attachment, restore or
// match of the attachment, its maintenance clock (the first installed stays),
// the first-generation or rekey publication, the handle, the resolution.
// From the maintenance clock's registration on, a failure undoes what the
// adoption added (its channel closed, an attachment it created removed and
// its resources revoked); what stays is listed with each step in
// login_adoption.cpp.
//
// A rekey closes the predecessor's handles and tells its runtime to drain by
// the commit time plus 5 s; the tick closes the predecessor after that on the
// attachment's maintenance clock. When a predecessor handle is still held by
// a finalization lease, the adoption does not wait under the supervisor lock
// (a lease holder may need that lock before it can release): it undoes, keeps
// the handles marked so that no new lease is issued, drops both locks, waits,
// and runs phase B again from its first step.
//
// Usage sketch (the application host's):
//
//   auto lease = sup->AcquireApplicationConnection(boot, ledger, connection);
//   ... the login runs, BindOwner(attachment) ...
//   auto adopted = sup->AdoptCommittedLoginWithLease(*lease, handoff, clock, nullptr);
//   if (!adopted) { (*lease)->finish(); return adopted.error(); }   // closes the connection
//   serve(adopted->Binding.Handle, std::move(adopted->Channel), adopted->Binding);
//   (*lease)->finish();                                              // leaves it open
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/application_binding.h"
#include "companion/attachsupervisor/attachment_context.h"
#include "companion/attachsupervisor/channel.h"
#include "companion/attachsupervisor/ids.h"
#include "companion/attachsupervisor/vocabulary.h"
#include "companion/cspcontinuous/projection.h"
#include "companion/csplogin/secure_channel.h"
#include "companion/csploginflow/manager.h"

namespace attachsupervisor {

inline const base::FixedError ErrLoginLeaseHandoff{"committed Login lease handoff rejected"};
inline const base::FixedError ErrLoginHandoff{"committed Login handoff rejected"};
inline const base::FixedError ErrLoginProvenance{"committed Login provenance rejected"};
inline const base::FixedError ErrLoginApplicationBinding{
    "committed Login application binding rejected"};
inline const base::FixedError ErrLoginAuthorizationProjection{
    "committed Login authorization projection rejected"};
inline const base::FixedError ErrLoginLifetime{"committed Login lifetime rejected"};
inline const base::FixedError ErrLoginAuthorizationExpired{"committed Login authorization expired"};
inline const base::FixedError ErrLoginAuthorityProjection{
    "committed Login authority projection rejected"};
inline const base::FixedError ErrChannelBinding{"channel binding rejected"};
inline const base::FixedError ErrLoginBootUnavailable{
    "committed Login belongs to an unavailable Supervisor boot"};
inline const base::FixedError ErrMobileLoginGateClosed{
    "committed Mobile Login rejected by closed Mobile gate"};
inline const base::FixedError ErrLoginPendingOwner{"committed Login pending owner rejected"};
inline const base::FixedError ErrEnrollmentRetirement{
    "expired enrollment attachment retirement rejected"};
inline const base::FixedError ErrLoginAuthorizationDiffers{
    "committed Login authorization differs from current attachment"};
inline const base::FixedError ErrRekeyWithoutAttachment{"rekey Login has no current attachment"};
inline const base::FixedError ErrMaintenanceLifetime{
    "original maintenance lifetime expired or unavailable"};
inline const base::FixedError ErrLoginChannelPublication{
    "committed Login channel publication failed"};
inline const base::FixedError ErrLoginRekeyPublication{"committed Login rekey publication failed"};
inline const base::FixedError ErrMaintenanceLifetimeBeforeRekey{
    "original maintenance lifetime expired or unavailable before rekey"};
inline const base::FixedError ErrLoginRekeyCAS{"committed Login rekey CAS failed"};
inline const base::FixedError ErrLoginReplacementBinding{
    "committed Login replacement binding failed"};

inline constexpr std::string_view kReasonEnrollmentAckExpired = "enrollment_ack_expired";
inline constexpr std::string_view kSupervisorLoginTranscriptLabel =
    "QS supervisor login transcript v1";

// What an adopted channel is served with.
struct CommittedApplicationBinding {
  attachsupervisor::AttachmentID AttachmentID;
  attachsupervisor::ChannelID ChannelID;
  ChannelKey Handle;
  BindingSnapshot Snapshot;
  std::vector<std::string> Capabilities;  // the consent's, copied
  std::shared_ptr<cspcontinuous::Projection> maintenance;

  // The attachment's maintenance time: the zero time without a clock or when
  // the clock failed. The host runs the channel's lifetime on it.
  base::WallTime MaintenanceTime() const {
    return maintenance ? maintenance->Now() : base::WallTime();
  }
};

// A successful adoption: the binding and the committed secure channel, which
// now belongs to the caller.
struct AdoptedLogin {
  CommittedApplicationBinding Binding;
  std::unique_ptr<csplogin::SecureChannel> Channel;
};

// The supervisor channel identifier of a login channel: the first 16 bytes
// of SHA-256("QS supervisor login channel id v1" ‖ 0x00 ‖ id).
ChannelID supervisorChannelID(const std::array<std::uint8_t, 32>& loginChannelID);

// SHA-256("QS supervisor login transcript v1" ‖ 0x00 ‖ transcript).
Hash32 loginTranscriptDigest(const std::array<std::uint8_t, 64>& transcript);

// 32 bytes from `source` (the system's when null). ErrHandleRandomness for a
// failed read or an all-zero value.
base::Result<ChannelKey> randomApplicationHandle(base::Reader* source);

// A channel in "ABSENT". ErrChannelBinding when the identifier, attachment or
// boot is all zero, or any of the four binding digests is.
base::Result<std::shared_ptr<Channel>> NewChannel(ChannelID id, AttachmentID attachment,
                                                  BootGeneration boot, Route route,
                                                  const ChannelBinding& binding);

// The classifications a login may carry: at most 256, every capability
// non-empty, every class one of the six, capabilities strictly ascending.
bool loginSortedClassifications(const std::vector<csplogin::AuthorizationClassification>& list);

// Every durable field equal, lists element by element in order.
bool sameDurableConsent(const EffectiveConsent& a, const EffectiveConsent& b);

struct LoginAuthorization {
  AttachmentProposal Proposal;
  EffectiveConsent Consent;
};

// The proposal and consent of a committed login at `now`. Errors, in this
// order: ErrLoginAuthorizationProjection, ErrLoginLifetime,
// ErrLoginAuthorizationExpired, ErrLoginAuthorityProjection.
base::Result<LoginAuthorization> loginAuthorization(base::WallTime now,
                                                    const csploginflow::ConnectedChannelResult& r);

}  // namespace attachsupervisor
