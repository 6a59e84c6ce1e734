// Channels as an attachment sees them: one secure application channel, its
// state machine, and the per-attachment registry of its bound channels.
//
// The same Channel object is referenced from its attachment's ChannelRegistry
// and from the boot's channel lifecycle registry, so a state change made
// through either is seen through both. The component that creates a channel
// fills every field and leaves it "ABSENT"; only transition() moves it:
//
//   ABSENT      -> CONNECTING, CLOSED
//   CONNECTING  -> HANDSHAKING, CLOSED
//   HANDSHAKING -> BOUND, CLOSED
//   BOUND       -> DEGRADED, DRAINING, CLOSED
//   DEGRADED    -> BOUND, DRAINING, CLOSED
//   DRAINING    -> CLOSED
//   CLOSED      (never left)
//
// Locks: a ChannelRegistry's lock, then a Channel's; never the other way.
#pragma once

#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "base/error.h"
#include "companion/attachsupervisor/ids.h"
#include "companion/attachsupervisor/vocabulary.h"
#include "companion/cspsupervisor/consent_records.h"

namespace attachsupervisor {

using Hash32 = cspsupervisor::Hash32;

inline const base::FixedError ErrChannelStateTransition{"channel state transition rejected"};
inline const base::FixedError ErrUnboundChannel{"unbound channel rejected"};
inline const base::FixedError ErrDuplicateChannel{"duplicate channel rejected"};

// The consent and identity a channel was authenticated for.
struct ChannelBinding {
  Hash32 ConsentRecordHash{};
  Hash32 GrantHash{};
  Hash32 ControllerIdentity{};
  Hash32 TranscriptHash{};
};

class Channel {
 public:
  Channel(attachsupervisor::ChannelID id, attachsupervisor::AttachmentID attachment,
          attachsupervisor::BootGeneration boot, attachsupervisor::Route route,
          ChannelBinding binding)
      : ID(id), AttachmentID(attachment), BootGeneration(boot), Route(route), Binding(binding) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const attachsupervisor::ChannelID ID;
  const attachsupervisor::AttachmentID AttachmentID;
  const attachsupervisor::BootGeneration BootGeneration;
  const attachsupervisor::Route Route;
  const ChannelBinding Binding;

  ChannelState State() const;

  // Applies one change of the table above; any other change, and every change
  // out of "CLOSED", fails ErrChannelStateTransition and changes nothing.
  base::Error transition(ChannelState to);

 private:
  mutable std::shared_mutex mu_;
  ChannelState state_ = ChannelState::kAbsent;
};

// The channels bound to one attachment. It holds only channels that were
// "BOUND" when added.
class ChannelRegistry {
 public:
  // ErrUnboundChannel for an absent channel or one not "BOUND";
  // ErrDuplicateChannel when its identifier is held already.
  base::Error Add(std::shared_ptr<Channel> channel);

  // Moves every held channel to "CLOSED" (one closed already stays so) and
  // removes it.
  void CloseAll();

  std::size_t Count() const;

  // Removes the channel if held.
  void Remove(const ChannelID& id);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<ChannelID, std::shared_ptr<Channel>, IDHash> channels_;
};

}  // namespace attachsupervisor
