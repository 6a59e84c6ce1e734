#include "companion/cspapplication/ledger.h"

#include <utility>

#include "base/ct.h"
#include "companion/cspapplication/envelope.h"

namespace cspapplication {

namespace {

bool zero(const AttachmentKey& key) { return base::crypto::IsAllZero(key); }

// Waits for `signal` or the context; the context's error when it ends first.
base::Error waitChange(const base::Context& ctx, const std::shared_ptr<base::Signal>& signal) {
  return signal->Wait(ctx);
}

}  // namespace

std::shared_ptr<ResourceLedger> NewResourceLedger() { return std::make_shared<ResourceLedger>(); }

void ResourceLedger::signalLocked() {
  // Nobody holds the present signal: nobody waits for this change, and the
  // signal (two allocations and a broadcast under the one lock every channel
  // counts through) is not replaced.
  if (!signalWatched_) return;
  signal_->Notify();
  signal_ = std::make_shared<base::Signal>();
  signalWatched_ = false;
}

base::Error ResourceLedger::RegisterBoundChannelWithFailure(const ChannelKey& key,
                                                            const AttachmentKey& attachment,
                                                            InvariantCallback onFailure) {
  if (key.IsZero() || zero(attachment)) return ErrBoundChannelRejected;
  std::lock_guard lock(mu_);
  if (channels_.contains(key.bytes()) || std::int64_t(channels_.size()) >= kLedgerChannels ||
      reservations_ >= kLedgerReservations)
    return ErrBoundChannelQuota;
  auto found = attachments_.find(attachment);
  if (found == attachments_.end()) {
    if (std::int64_t(attachments_.size()) >= kLedgerAttachments)
      return ErrSupervisorAttachmentQuota;
    found = attachments_.emplace(attachment, attachmentResources{}).first;
  }
  attachmentResources& owner = found->second;
  if (owner.channels >= kAttachmentChannels || owner.reservations >= kAttachmentReservations)
    return ErrAttachmentChannelQuota;
  channelResources channel;
  channel.attachment = attachment;
  channel.reservations = 1;
  channel.onFailure = std::move(onFailure);
  channels_.emplace(key.bytes(), std::move(channel));
  ++owner.channels;
  ++owner.reservations;
  ++reservations_;
  signalLocked();
  return {};
}

template <class T, class Attempt>
base::Result<T> ResourceLedger::retryOnChange(const base::Context& ctx, const Attempt& attempt) {
  for (;;) {
    std::shared_ptr<base::Signal> signal;
    {
      std::lock_guard lock(mu_);
      std::optional<base::Result<T>> settled = attempt();
      if (settled) return std::move(*settled);
      signal = signal_;
      signalWatched_ = true;
    }
    if (base::Error err = waitChange(ctx, signal)) return base::Fail(err);
  }
}

base::Result<std::shared_ptr<Reservation>> ResourceLedger::ReserveOrdinary(const base::Context& ctx,
                                                                           const ChannelKey& key) {
  using Settled = std::optional<base::Result<std::shared_ptr<Reservation>>>;
  return retryOnChange<std::shared_ptr<Reservation>>(ctx, [&]() -> Settled {
    auto channel = channels_.find(key.bytes());
    if (channel == channels_.end() || channel->second.closed)
      return base::Fail(ErrApplicationChannelClosed);
    auto owner = attachments_.find(channel->second.attachment);
    if (owner == attachments_.end()) return base::Fail(ErrAttachmentAccountingUnavailable);
    if (channel->second.reservations >= kChannelReservations ||
        owner->second.reservations >= kAttachmentReservations ||
        reservations_ >= kLedgerReservations)
      return std::nullopt;
    ++channel->second.reservations;
    ++owner->second.reservations;
    ++reservations_;
    signalLocked();
    return std::make_shared<Reservation>(shared_from_this(), key);
  });
}

base::Result<std::shared_ptr<ControlLease>> ResourceLedger::AcquireControl(const base::Context& ctx,
                                                                           const ChannelKey& key) {
  using Settled = std::optional<base::Result<std::shared_ptr<ControlLease>>>;
  return retryOnChange<std::shared_ptr<ControlLease>>(ctx, [&]() -> Settled {
    auto channel = channels_.find(key.bytes());
    if (channel == channels_.end() || channel->second.closed)
      return base::Fail(ErrApplicationChannelClosed);
    if (channel->second.controlBusy) return std::nullopt;
    channel->second.controlBusy = true;
    signalLocked();
    return std::make_shared<ControlLease>(shared_from_this(), key);
  });
}

ResourceLedger::InvariantCallback ResourceLedger::removeChannelLocked(const ChannelKey& key) {
  auto found = channels_.find(key.bytes());
  if (found == channels_.end()) return nullptr;
  InvariantCallback callback = std::move(found->second.onFailure);
  found->second.closed = true;
  channels_.erase(found);
  // Rebuilt from what remains, so a broken count cannot outlive its channel.
  attachments_.clear();
  reservations_ = 0;
  inFlight_ = 0;
  for (const auto& [_, channel] : channels_) {
    attachmentResources& owner = attachments_[channel.attachment];
    ++owner.channels;
    owner.reservations += channel.reservations;
    owner.inFlight += channel.inFlight;
    reservations_ += channel.reservations;
    inFlight_ += channel.inFlight;
  }
  signalLocked();
  return callback;
}

void ResourceLedger::CloseChannel(const ChannelKey& key) {
  std::lock_guard lock(mu_);
  removeChannelLocked(key);
}

ResourceSnapshot ResourceLedger::Snapshot(const ChannelKey& key) const {
  ResourceSnapshot s;
  std::lock_guard lock(mu_);
  s.Channels = std::int64_t(channels_.size());
  s.Reservations = reservations_;
  s.ReservedBytes = reservations_ * kReservedBytesPerReservation;
  s.InFlight = inFlight_;
  auto channel = channels_.find(key.bytes());
  if (channel == channels_.end()) return s;
  if (auto owner = attachments_.find(channel->second.attachment); owner != attachments_.end()) {
    s.AttachmentChannels = owner->second.channels;
    s.AttachmentReserved = owner->second.reservations;
    s.AttachmentBytes = owner->second.reservations * kReservedBytesPerReservation;
    s.AttachmentInFlight = owner->second.inFlight;
  }
  s.ChannelReservations = channel->second.reservations;
  s.ChannelReservedBytes = channel->second.reservations * kReservedBytesPerReservation;
  s.ChannelInFlight = channel->second.inFlight;
  s.ChannelRetained = std::int64_t(channel->second.retained.size());
  s.ChannelControlBusy = channel->second.controlBusy;
  return s;
}

void ResourceLedger::releaseReservation(const ChannelKey& key) {
  InvariantCallback callback;
  {
    std::lock_guard lock(mu_);
    auto channel = channels_.find(key.bytes());
    if (channel == channels_.end() || channel->second.closed) return;
    auto owner = attachments_.find(channel->second.attachment);
    if (owner != attachments_.end() && channel->second.reservations > 1 &&
        owner->second.reservations > 0 && reservations_ > 0) {
      --channel->second.reservations;
      --owner->second.reservations;
      --reservations_;
      signalLocked();
      return;
    }
    callback = removeChannelLocked(key);
  }
  if (callback) callback(ErrAccountingInvariant);
}

void ResourceLedger::releaseControl(const ChannelKey& key) {
  InvariantCallback callback;
  {
    std::lock_guard lock(mu_);
    auto channel = channels_.find(key.bytes());
    if (channel == channels_.end() || channel->second.closed) return;
    if (attachments_.contains(channel->second.attachment) && channel->second.controlBusy) {
      channel->second.controlBusy = false;
      signalLocked();
      return;
    }
    callback = removeChannelLocked(key);
  }
  if (callback) callback(ErrAccountingInvariant);
}

base::Result<Classification> Reservation::Classify(std::string_view requestID) {
  if (!validRequestID(requestID)) return base::Fail(ErrClassificationRejected);
  std::lock_guard own(mu_);
  if (released_) return base::Fail(ErrReleasedReservation);
  ResourceLedger& l = *ledger_;
  std::lock_guard lock(l.mu_);
  auto channel = l.channels_.find(key_.bytes());
  if (channel == l.channels_.end() || channel->second.closed)
    return base::Fail(ErrApplicationChannelClosed);
  ResourceLedger::channelResources& c = channel->second;
  if (c.active.contains(requestID)) return Classification{nullptr, DispositionActive};
  if (c.retained.contains(requestID)) return Classification{nullptr, DispositionRetained};
  auto owner = l.attachments_.find(c.attachment);
  if (owner == l.attachments_.end()) return base::Fail(ErrAttachmentAccountingUnavailable);
  if (c.inFlight >= kChannelInFlight || owner->second.inFlight >= kAttachmentInFlight ||
      l.inFlight_ >= kLedgerInFlight)
    return Classification{nullptr, DispositionBackpressure};
  c.active.emplace(requestID);
  ++c.inFlight;
  ++owner->second.inFlight;
  ++l.inFlight_;
  l.signalLocked();
  return Classification{std::make_shared<ActiveRequest>(ledger_, key_, std::string(requestID)),
                        DispositionNew};
}

void Reservation::Release() {
  {
    std::lock_guard own(mu_);
    if (released_) return;
    released_ = true;
  }
  ledger_->releaseReservation(key_);
}

void ControlLease::Release() {
  {
    std::lock_guard own(mu_);
    if (released_) return;
    released_ = true;
  }
  ledger_->releaseControl(key_);
}

base::Error ActiveRequest::Finish() {
  std::lock_guard own(mu_);
  if (finished_) return ErrActiveRequestFinished;
  ResourceLedger& l = *ledger_;
  std::lock_guard lock(l.mu_);
  auto channel = l.channels_.find(key_.bytes());
  if (channel == l.channels_.end() || channel->second.closed) {
    finished_ = true;
    return ErrApplicationChannelClosed;
  }
  ResourceLedger::channelResources& c = channel->second;
  auto id = c.active.find(id_);
  if (id == c.active.end()) return ErrActiveRequestAccounting;
  auto owner = l.attachments_.find(c.attachment);
  if (owner == l.attachments_.end() || c.inFlight == 0 || owner->second.inFlight == 0 ||
      l.inFlight_ == 0)
    return ErrInFlightAccounting;
  c.active.erase(id);
  --c.inFlight;
  --owner->second.inFlight;
  --l.inFlight_;
  c.retained.emplace(id_);
  c.retainedOrder.push_back(id_);
  if (c.retainedOrder.size() > kChannelRetained) {
    c.retained.erase(c.retainedOrder.front());
    c.retainedOrder.pop_front();
  }
  finished_ = true;
  l.signalLocked();
  return {};
}

}  // namespace cspapplication
