#include "companion/attachsupervisor/channel.h"

#include <mutex>

namespace attachsupervisor {
namespace {

bool Allowed(ChannelState from, ChannelState to) {
  using S = ChannelState;
  switch (from) {
    case S::kAbsent:
      return to == S::kConnecting || to == S::kClosed;
    case S::kConnecting:
      return to == S::kHandshaking || to == S::kClosed;
    case S::kHandshaking:
      return to == S::kBound || to == S::kClosed;
    case S::kBound:
      return to == S::kDegraded || to == S::kDraining || to == S::kClosed;
    case S::kDegraded:
      return to == S::kBound || to == S::kDraining || to == S::kClosed;
    case S::kDraining:
      return to == S::kClosed;
    case S::kClosed:
      return false;
  }
  return false;
}

}  // namespace

ChannelState Channel::State() const {
  std::shared_lock lock(mu_);
  return state_;
}

base::Error Channel::transition(ChannelState to) {
  std::unique_lock lock(mu_);
  if (!Allowed(state_, to)) return ErrChannelStateTransition;
  state_ = to;
  return base::Error();
}

base::Error ChannelRegistry::Add(std::shared_ptr<Channel> channel) {
  if (!channel) return ErrUnboundChannel;
  std::unique_lock lock(mu_);
  if (channel->State() != ChannelState::kBound) return ErrUnboundChannel;
  if (channels_.contains(channel->ID)) return ErrDuplicateChannel;
  const ChannelID id = channel->ID;
  channels_.emplace(id, std::move(channel));
  return base::Error();
}

void ChannelRegistry::CloseAll() {
  std::unique_lock lock(mu_);
  for (auto& [id, channel] : channels_) (void)channel->transition(ChannelState::kClosed);
  channels_.clear();
}

std::size_t ChannelRegistry::Count() const {
  std::shared_lock lock(mu_);
  return channels_.size();
}

void ChannelRegistry::Remove(const ChannelID& id) {
  std::unique_lock lock(mu_);
  channels_.erase(id);
}

}  // namespace attachsupervisor
