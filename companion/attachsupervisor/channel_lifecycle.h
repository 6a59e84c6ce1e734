// The boot's channel lifecycle registry: every channel of the current boot,
// the slot of its attachment it occupies with a generation number, rekeys
// that replace a channel in its slot, and the fixed channel quotas.
//
// A channel is filed when it is reserved and removed when this registry
// closes it. Its life here:
//
//   ABSENT --Reserve--> CONNECTING --Advance--> HANDSHAKING --Advance--> BOUND
//   BOUND <--Advance--> DEGRADED
//   a rekey: BeginRekey files the successor R (generation g + 1) CONNECTING,
//   Advance brings R to HANDSHAKING, CommitRekeyWithPredecessor makes R BOUND
//   and the predecessor P DRAINING until the commit time plus 5 s; the tick
//   then closes P (expireDraining). Until P is removed the slot holds two
//   entries, CurrentSlot reports none and the slot takes no new reservation.
//   Close, CloseAttachment, CloseAll and the draining expiry move a channel
//   to CLOSED and remove it.
//
// A channel closed through its attachment's ChannelRegistry becomes CLOSED
// but stays filed here, counted as live, until Close or CloseAttachment.
//
// Quotas, counted before the change over the whole registry and for the
// channel's attachment: fewer than 32 live (4 per attachment, and a ninth
// attachment is refused while 8 hold channels) before an addition; fewer than
// 16 pending (2 per attachment) before an addition that is pending; fewer
// than 16 usable (2 per attachment) before a channel becomes usable. A rekey
// commit checks no usable quota: the predecessor stops counting as usable in
// the same step. The registry holds at most 32 entries, so every count and
// search walks them all.
//
// Every refusal returns one fixed text and changes nothing, except a rekey
// commit whose predecessor cannot start draining: that closes and removes the
// replacement before it returns. Closes, the expiry and the readers never
// fail.
//
// Concurrency: no task of its own. One exclusive lock is held for the whole
// of each method (the ...Locked helpers run under it), so a quota count
// cannot go stale between the check and the filing. Lock order: this
// registry, then a channel's own lock; nothing here takes an attachment's or
// the supervisor's lock.
//
// Usage sketch:
//
//   ChannelLifecycleRegistry lifecycle;
//   lifecycle.Reserve(channel, slot, 1);                       // CONNECTING
//   lifecycle.Advance(channel->ID, ChannelState::kHandshaking);
//   lifecycle.Advance(channel->ID, ChannelState::kBound);      // usable quota
//   lifecycle.BeginRekey(channel->ID, successor, slot, 2);
//   lifecycle.Advance(successor->ID, ChannelState::kHandshaking);
//   auto previous = lifecycle.CommitRekeyWithPredecessor(successor->ID, now);
//   ...
//   for (auto& closed : lifecycle.ExpireDraining(later)) { /* tear down */ }
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/channel.h"
#include "companion/attachsupervisor/ids.h"
#include "companion/attachsupervisor/vocabulary.h"

namespace attachsupervisor {

inline const base::FixedError ErrChannelReservation{"channel lifecycle reservation rejected"};
inline const base::FixedError ErrChannelSlotUnavailable{"channel lifecycle slot unavailable"};
inline const base::FixedError ErrChannelLifecycleTransition{
    "channel lifecycle transition rejected"};
inline const base::FixedError ErrRekeyReservation{"channel rekey reservation rejected"};
inline const base::FixedError ErrRekeyPredecessorRejected{"channel rekey predecessor rejected"};
inline const base::FixedError ErrRekeyPendingOrDraining{
    "channel rekey already pending or draining"};
inline const base::FixedError ErrDuplicateReplacement{"duplicate replacement channel"};
inline const base::FixedError ErrRekeyLookup{"channel rekey lookup rejected"};
inline const base::FixedError ErrRekeyReplacementUnavailable{
    "channel rekey replacement unavailable"};
inline const base::FixedError ErrRekeyPredecessorUnavailable{
    "channel rekey predecessor unavailable"};
inline const base::FixedError ErrRekeyCommit{"channel rekey commit rejected"};
inline const base::FixedError ErrRekeyReplacementRejected{"channel rekey replacement rejected"};
inline const base::FixedError ErrChannelLiveQuota{"channel live quota exceeded"};
inline const base::FixedError ErrChannelPendingQuota{"channel pending quota exceeded"};
inline const base::FixedError ErrChannelUsableQuota{"channel usable quota exceeded"};

inline constexpr int kMaxLiveChannels = 32;
inline constexpr int kMaxLiveChannelsPerAttachment = 4;
inline constexpr int kMaxAttachmentsWithChannels = 8;
inline constexpr int kMaxPendingChannels = 16;
inline constexpr int kMaxPendingChannelsPerAttachment = 2;
inline constexpr int kMaxUsableChannels = 16;
inline constexpr int kMaxUsableChannelsPerAttachment = 2;
inline constexpr std::chrono::milliseconds kChannelDrainWindow{5000};

// Counts over the whole registry, and the Attachment... ones for the
// attachment given to Snapshot.
struct ChannelLifecycleSnapshot {
  int Live = 0;         // every filed entry, whatever its state
  int Pending = 0;      // CONNECTING or HANDSHAKING
  int Usable = 0;       // BOUND or DEGRADED
  int Attachments = 0;  // distinct attachments with at least one filed entry
  int AttachmentLive = 0;
  int AttachmentPending = 0;
  int AttachmentUsable = 0;
  int Draining = 0;

  friend bool operator==(const ChannelLifecycleSnapshot&,
                         const ChannelLifecycleSnapshot&) = default;
};

// One direct companion channel that a phone detach or return finalizes.
struct MobileDetachFinalizationTarget {
  attachsupervisor::AttachmentID AttachmentID;
  BootGeneration Boot;
  ChannelSlotID Slot;
  std::uint64_t Generation = 0;  // never 0 in a target

  friend bool operator==(const MobileDetachFinalizationTarget&,
                         const MobileDetachFinalizationTarget&) = default;
};

// The usable channels of one attachment by route.
struct mobileDetachRouteInventory {
  std::vector<MobileDetachFinalizationTarget> direct;
  bool viaMobile = false;
};

// What mobileDetachInventory reports: the usable channels of each attachment,
// and whether some channel is still being set up.
struct mobileDetachInventoryResult {
  std::unordered_map<AttachmentID, mobileDetachRouteInventory, IDHash> attachments;
  bool pending = false;
};

// The filed channel occupying a slot, as CurrentSlot reports it.
struct ChannelSlotOccupant {
  ChannelID ID;
  std::uint64_t Generation = 0;
  ChannelState State = ChannelState::kAbsent;
};

// A usable filed channel, as Binding reports it.
struct ChannelLifecycleBinding {
  std::shared_ptr<attachsupervisor::Channel> Channel;
  ChannelSlotID Slot;
  std::uint64_t Generation = 0;
};

// The time for a channel's attachment (the zero time when none is available).
using AttachmentClock = std::function<base::WallTime(const AttachmentID&)>;

class ChannelLifecycleRegistry {
 public:
  ChannelLifecycleRegistry() = default;
  ChannelLifecycleRegistry(const ChannelLifecycleRegistry&) = delete;
  ChannelLifecycleRegistry& operator=(const ChannelLifecycleRegistry&) = delete;

  // Files an "ABSENT" channel as "CONNECTING" in `slot` with `generation`.
  // Errors, in this order: ErrChannelReservation (no channel, zero slot,
  // generation 0); ErrChannelSlotUnavailable (its identifier filed, its state
  // not ABSENT, or any filed entry of its attachment in that slot); the quota
  // errors; the channel's own transition error.
  base::Error Reserve(std::shared_ptr<Channel> channel, const ChannelSlotID& slot,
                      std::uint64_t generation);

  // Moves a filed channel along its table; "DRAINING" and "CLOSED" are
  // reached only by the rekey commit and the closes. Errors:
  // ErrChannelLifecycleTransition (zero or unfiled identifier, target
  // DRAINING or CLOSED); ErrChannelUsableQuota for HANDSHAKING to BOUND;
  // ErrChannelStateTransition from the channel's table.
  base::Error Advance(const ChannelID& id, ChannelState to);

  // Files `replacement` ("ABSENT") as "CONNECTING" in the predecessor's slot
  // with the predecessor's generation plus one. Errors, in this order:
  // ErrRekeyReservation (no replacement, zero predecessor or slot);
  // ErrRekeyPredecessorRejected (predecessor unfiled, in another slot or
  // attachment, not usable; replacement not ABSENT; wrong generation);
  // ErrRekeyPendingOrDraining (another entry in the slot);
  // ErrDuplicateReplacement; the quota errors.
  base::Error BeginRekey(const ChannelID& predecessor, std::shared_ptr<Channel> replacement,
                         const ChannelSlotID& slot, std::uint64_t generation);

  // The predecessor of a "HANDSHAKING" replacement. Errors: ErrRekeyLookup
  // (zero identifier); ErrRekeyReplacementUnavailable;
  // ErrRekeyPredecessorUnavailable (predecessor unfiled, moved or unusable).
  base::Result<ChannelID> PendingRekeyPredecessor(const ChannelID& replacement) const;

  // Makes the replacement "BOUND" and its predecessor "DRAINING" until `now`
  // plus 5 s; returns the predecessor. Errors: ErrRekeyCommit (zero
  // identifier, zero `now`, or a deadline out of range);
  // ErrRekeyReplacementRejected; ErrRekeyPredecessorUnavailable; a
  // transition error (when the predecessor cannot drain, the replacement is
  // closed and removed first).
  base::Result<ChannelID> CommitRekeyWithPredecessor(const ChannelID& replacement,
                                                     base::WallTime now);
  base::Error CommitRekey(const ChannelID& replacement, base::WallTime now);

  // Each moves the channels to "CLOSED" (a refusal is ignored) and removes
  // them; an unfiled identifier does nothing.
  void Close(const ChannelID& id);
  void CloseAttachment(const AttachmentID& attachment);
  void CloseAll();

  // Closes and removes every draining channel whose window is over at `now`
  // and returns them, in no fixed order. The zero time returns nothing and
  // looks at nothing.
  std::vector<std::shared_ptr<Channel>> ExpireDraining(base::WallTime now);
  // The same with each channel's attachment's own time; a channel whose
  // attachment has no time (the zero time) has expired.
  std::vector<std::shared_ptr<Channel>> expireDraining(const AttachmentClock& clock);

  // The draining channels whose window is over, changing nothing; the zero
  // time returns nothing.
  std::vector<ChannelID> DrainingExpired(base::WallTime now) const;
  std::vector<ChannelID> drainingExpired(const AttachmentClock& clock) const;

  // The filed channel in any state; null when not filed.
  std::shared_ptr<Channel> Get(const ChannelID& id) const;

  // A filed channel in "BOUND" or "DEGRADED" with its slot and generation.
  std::optional<ChannelLifecycleBinding> Binding(const ChannelID& id) const;

  // The one entry of the attachment's slot that is not "CLOSED"; nothing for
  // a zero attachment or slot, an empty slot, or two entries (a rekey pending
  // or a predecessor still draining).
  std::optional<ChannelSlotOccupant> CurrentSlot(const AttachmentID& attachment,
                                                 const ChannelSlotID& slot) const;

  ChannelLifecycleSnapshot Snapshot(const AttachmentID& attachment) const;

  // The usable channels of each attachment by route, and whether a channel
  // is still CONNECTING or HANDSHAKING.
  mobileDetachInventoryResult mobileDetachInventory() const;

 private:
  struct lifecycleChannel {
    std::shared_ptr<Channel> channel;
    ChannelSlotID slot;
    std::uint64_t generation = 0;
    ChannelID replaces;  // all zero for an ordinary reservation
    base::WallTime drainDeadline;
  };

  base::Error checkAdditionalLocked(ChannelState to, const AttachmentID& attachment) const;
  base::Error checkStateChangeLocked(ChannelState from, ChannelState to,
                                     const AttachmentID& attachment) const;
  ChannelLifecycleSnapshot snapshotLocked(const AttachmentID& attachment) const;
  bool slotTakenLocked(const AttachmentID& attachment, const ChannelSlotID& slot,
                       const ChannelID& except) const;
  // The predecessor entry of a replacement when it is filed, in the
  // replacement's slot and usable; null otherwise.
  const lifecycleChannel* usablePredecessorLocked(const lifecycleChannel& replacement) const;
  std::vector<ChannelID> expiredLocked(const AttachmentClock& clock) const;
  void closeLocked(const ChannelID& id);

  mutable std::mutex mu_;
  std::unordered_map<ChannelID, lifecycleChannel, IDHash> channels_;
};

}  // namespace attachsupervisor
