#include "companion/attachsupervisor/channel_lifecycle.h"

#include <unordered_set>

namespace attachsupervisor {
namespace {

using S = ChannelState;

bool Pending(S s) { return s == S::kConnecting || s == S::kHandshaking; }
bool Usable(S s) { return s == S::kBound || s == S::kDegraded; }

}  // namespace

ChannelLifecycleSnapshot ChannelLifecycleRegistry::snapshotLocked(
    const AttachmentID& attachment) const {
  ChannelLifecycleSnapshot s;
  std::unordered_set<AttachmentID, IDHash> attachments;
  for (const auto& [id, entry] : channels_) {
    const S state = entry.channel->State();
    const bool mine = entry.channel->AttachmentID == attachment;
    attachments.insert(entry.channel->AttachmentID);
    ++s.Live;
    if (mine) ++s.AttachmentLive;
    if (Pending(state)) {
      ++s.Pending;
      if (mine) ++s.AttachmentPending;
    }
    if (Usable(state)) {
      ++s.Usable;
      if (mine) ++s.AttachmentUsable;
    }
    if (state == S::kDraining) ++s.Draining;
  }
  s.Attachments = static_cast<int>(attachments.size());
  return s;
}

base::Error ChannelLifecycleRegistry::checkAdditionalLocked(ChannelState to,
                                                            const AttachmentID& attachment) const {
  const ChannelLifecycleSnapshot s = snapshotLocked(attachment);
  if (s.Live >= kMaxLiveChannels || s.AttachmentLive >= kMaxLiveChannelsPerAttachment ||
      (s.AttachmentLive == 0 && s.Attachments >= kMaxAttachmentsWithChannels))
    return ErrChannelLiveQuota;
  if (Pending(to) &&
      (s.Pending >= kMaxPendingChannels || s.AttachmentPending >= kMaxPendingChannelsPerAttachment))
    return ErrChannelPendingQuota;
  if (Usable(to) &&
      (s.Usable >= kMaxUsableChannels || s.AttachmentUsable >= kMaxUsableChannelsPerAttachment))
    return ErrChannelUsableQuota;
  return base::Error();
}

base::Error ChannelLifecycleRegistry::checkStateChangeLocked(ChannelState from, ChannelState to,
                                                             const AttachmentID& attachment) const {
  if (!Pending(from) || !Usable(to)) return base::Error();
  const ChannelLifecycleSnapshot s = snapshotLocked(attachment);
  if (s.Usable >= kMaxUsableChannels || s.AttachmentUsable >= kMaxUsableChannelsPerAttachment)
    return ErrChannelUsableQuota;
  return base::Error();
}

bool ChannelLifecycleRegistry::slotTakenLocked(const AttachmentID& attachment,
                                               const ChannelSlotID& slot,
                                               const ChannelID& except) const {
  for (const auto& [id, entry] : channels_) {
    if (id == except) continue;
    if (entry.channel->AttachmentID == attachment && entry.slot == slot) return true;
  }
  return false;
}

base::Error ChannelLifecycleRegistry::Reserve(std::shared_ptr<Channel> channel,
                                              const ChannelSlotID& slot, std::uint64_t generation) {
  if (!channel || slot.IsZero() || generation == 0) return ErrChannelReservation;
  std::lock_guard lock(mu_);
  if (channels_.contains(channel->ID) || channel->State() != S::kAbsent)
    return ErrChannelSlotUnavailable;
  if (slotTakenLocked(channel->AttachmentID, slot, ChannelID())) return ErrChannelSlotUnavailable;
  if (auto err = checkAdditionalLocked(S::kConnecting, channel->AttachmentID)) return err;
  if (auto err = channel->transition(S::kConnecting)) return err;
  const ChannelID id = channel->ID;
  channels_.emplace(id, lifecycleChannel{std::move(channel), slot, generation, ChannelID(), {}});
  return base::Error();
}

base::Error ChannelLifecycleRegistry::Advance(const ChannelID& id, ChannelState to) {
  if (id.IsZero()) return ErrChannelLifecycleTransition;
  std::lock_guard lock(mu_);
  auto it = channels_.find(id);
  if (it == channels_.end() || to == S::kDraining || to == S::kClosed)
    return ErrChannelLifecycleTransition;
  Channel& channel = *it->second.channel;
  // Only the ordinary binding step meets the usable quota; any other change
  // into a usable state is not in the channel's table, and is refused as such.
  const S from = channel.State();
  if (from == S::kHandshaking && to == S::kBound)
    if (auto err = checkStateChangeLocked(from, to, channel.AttachmentID)) return err;
  return channel.transition(to);
}

base::Error ChannelLifecycleRegistry::BeginRekey(const ChannelID& predecessor,
                                                 std::shared_ptr<Channel> replacement,
                                                 const ChannelSlotID& slot,
                                                 std::uint64_t generation) {
  if (!replacement || predecessor.IsZero() || slot.IsZero()) return ErrRekeyReservation;
  std::lock_guard lock(mu_);
  auto it = channels_.find(predecessor);
  if (it == channels_.end()) return ErrRekeyPredecessorRejected;
  const lifecycleChannel& prev = it->second;
  // The generation check is written so that a predecessor at the largest
  // generation has no successor rather than one that wraps to 0.
  if (!(prev.slot == slot) || !(prev.channel->AttachmentID == replacement->AttachmentID) ||
      !Usable(prev.channel->State()) || replacement->State() != S::kAbsent ||
      prev.generation == UINT64_MAX || generation != prev.generation + 1)
    return ErrRekeyPredecessorRejected;
  if (slotTakenLocked(replacement->AttachmentID, slot, predecessor))
    return ErrRekeyPendingOrDraining;
  if (channels_.contains(replacement->ID)) return ErrDuplicateReplacement;
  if (auto err = checkAdditionalLocked(S::kConnecting, replacement->AttachmentID)) return err;
  if (auto err = replacement->transition(S::kConnecting)) return err;
  const ChannelID id = replacement->ID;
  channels_.emplace(id,
                    lifecycleChannel{std::move(replacement), slot, generation, predecessor, {}});
  return base::Error();
}

const ChannelLifecycleRegistry::lifecycleChannel* ChannelLifecycleRegistry::usablePredecessorLocked(
    const lifecycleChannel& replacement) const {
  auto it = channels_.find(replacement.replaces);
  if (it == channels_.end()) return nullptr;
  const lifecycleChannel& prev = it->second;
  if (!(prev.slot == replacement.slot) || !Usable(prev.channel->State())) return nullptr;
  return &prev;
}

base::Result<ChannelID> ChannelLifecycleRegistry::PendingRekeyPredecessor(
    const ChannelID& replacement) const {
  if (replacement.IsZero()) return base::Fail(ErrRekeyLookup);
  std::lock_guard lock(mu_);
  auto it = channels_.find(replacement);
  if (it == channels_.end() || it->second.replaces.IsZero() ||
      it->second.channel->State() != S::kHandshaking)
    return base::Fail(ErrRekeyReplacementUnavailable);
  if (!usablePredecessorLocked(it->second)) return base::Fail(ErrRekeyPredecessorUnavailable);
  return it->second.replaces;
}

base::Result<ChannelID> ChannelLifecycleRegistry::CommitRekeyWithPredecessor(
    const ChannelID& replacement, base::WallTime now) {
  if (replacement.IsZero() || now.IsZero()) return base::Fail(ErrRekeyCommit);
  // Computed first, so that a time at the end of the range refuses the
  // commit before anything moves.
  auto deadline = now.Add(kChannelDrainWindow);
  if (!deadline) return base::Fail(ErrRekeyCommit);
  std::lock_guard lock(mu_);
  auto it = channels_.find(replacement);
  if (it == channels_.end() || it->second.replaces.IsZero() ||
      it->second.channel->State() != S::kHandshaking)
    return base::Fail(ErrRekeyReplacementRejected);
  const lifecycleChannel* found = usablePredecessorLocked(it->second);
  if (!found) return base::Fail(ErrRekeyPredecessorUnavailable);
  lifecycleChannel& prev = channels_.at(it->second.replaces);
  if (auto err = it->second.channel->transition(S::kBound)) return base::Fail(err);
  if (auto err = prev.channel->transition(S::kDraining)) {
    closeLocked(replacement);
    return base::Fail(err);
  }
  prev.drainDeadline = *deadline;
  return it->second.replaces;
}

base::Error ChannelLifecycleRegistry::CommitRekey(const ChannelID& replacement,
                                                  base::WallTime now) {
  auto r = CommitRekeyWithPredecessor(replacement, now);
  return r ? base::Error() : r.error();
}

void ChannelLifecycleRegistry::closeLocked(const ChannelID& id) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  (void)it->second.channel->transition(S::kClosed);
  channels_.erase(it);
}

void ChannelLifecycleRegistry::Close(const ChannelID& id) {
  std::lock_guard lock(mu_);
  closeLocked(id);
}

void ChannelLifecycleRegistry::CloseAttachment(const AttachmentID& attachment) {
  std::lock_guard lock(mu_);
  for (auto it = channels_.begin(); it != channels_.end();) {
    if (it->second.channel->AttachmentID == attachment) {
      (void)it->second.channel->transition(S::kClosed);
      it = channels_.erase(it);
    } else {
      ++it;
    }
  }
}

void ChannelLifecycleRegistry::CloseAll() {
  std::lock_guard lock(mu_);
  for (auto& [id, entry] : channels_) (void)entry.channel->transition(S::kClosed);
  channels_.clear();
}

std::vector<ChannelID> ChannelLifecycleRegistry::expiredLocked(const AttachmentClock& clock) const {
  std::vector<ChannelID> out;
  for (const auto& [id, entry] : channels_) {
    if (entry.channel->State() != S::kDraining) continue;
    const base::WallTime t = clock(entry.channel->AttachmentID);
    // No time for the attachment counts as expired; so does an unset
    // deadline, which compares with nothing.
    if (t.IsZero() || !(t < entry.drainDeadline)) out.push_back(id);
  }
  return out;
}

std::vector<std::shared_ptr<Channel>> ChannelLifecycleRegistry::expireDraining(
    const AttachmentClock& clock) {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Channel>> closed;
  for (const ChannelID& id : expiredLocked(clock)) {
    closed.push_back(channels_.at(id).channel);
    closeLocked(id);
  }
  return closed;
}

std::vector<std::shared_ptr<Channel>> ChannelLifecycleRegistry::ExpireDraining(base::WallTime now) {
  if (now.IsZero()) return {};
  return expireDraining([now](const AttachmentID&) { return now; });
}

std::vector<ChannelID> ChannelLifecycleRegistry::drainingExpired(
    const AttachmentClock& clock) const {
  std::lock_guard lock(mu_);
  return expiredLocked(clock);
}

std::vector<ChannelID> ChannelLifecycleRegistry::DrainingExpired(base::WallTime now) const {
  if (now.IsZero()) return {};
  return drainingExpired([now](const AttachmentID&) { return now; });
}

std::shared_ptr<Channel> ChannelLifecycleRegistry::Get(const ChannelID& id) const {
  std::lock_guard lock(mu_);
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : it->second.channel;
}

std::optional<ChannelLifecycleBinding> ChannelLifecycleRegistry::Binding(
    const ChannelID& id) const {
  std::lock_guard lock(mu_);
  auto it = channels_.find(id);
  if (it == channels_.end() || !Usable(it->second.channel->State())) return std::nullopt;
  return ChannelLifecycleBinding{it->second.channel, it->second.slot, it->second.generation};
}

std::optional<ChannelSlotOccupant> ChannelLifecycleRegistry::CurrentSlot(
    const AttachmentID& attachment, const ChannelSlotID& slot) const {
  if (attachment.IsZero() || slot.IsZero()) return std::nullopt;
  std::lock_guard lock(mu_);
  std::optional<ChannelSlotOccupant> found;
  int count = 0;
  for (const auto& [id, entry] : channels_) {
    if (!(entry.channel->AttachmentID == attachment) || !(entry.slot == slot)) continue;
    const S state = entry.channel->State();
    if (state == S::kClosed) continue;
    ++count;
    found = ChannelSlotOccupant{id, entry.generation, state};
  }
  if (count != 1) return std::nullopt;
  return found;
}

ChannelLifecycleSnapshot ChannelLifecycleRegistry::Snapshot(const AttachmentID& attachment) const {
  std::lock_guard lock(mu_);
  return snapshotLocked(attachment);
}

mobileDetachInventoryResult ChannelLifecycleRegistry::mobileDetachInventory() const {
  std::lock_guard lock(mu_);
  mobileDetachInventoryResult out;
  for (const auto& [id, entry] : channels_) {
    const Channel& channel = *entry.channel;
    const S state = channel.State();
    if (Pending(state)) {
      out.pending = true;
    } else if (Usable(state)) {
      mobileDetachRouteInventory& inv = out.attachments[channel.AttachmentID];
      if (channel.Route == Route::kViaMobile) {
        inv.viaMobile = true;
      } else if (channel.Route == Route::kDirectCompanion) {
        inv.direct.push_back(
            {channel.AttachmentID, channel.BootGeneration, entry.slot, entry.generation});
      }
    }
  }
  return out;
}

}  // namespace attachsupervisor
