#include "companion/cspbulk/controller.h"

#include <thread>
#include <vector>

#include "base/ct.h"

namespace cspbulk {
namespace {

bool SameManifest(const Manifest& m, const Message& msg) {
  return m.Direction == msg.Direction && m.TotalSize == msg.TotalSize &&
         base::crypto::ConstantTimeEqual(msg.SHA256, m.SHA256);
}

Message CancelMessage(const std::string& id, Direction direction, std::string_view code) {
  Message m;
  m.Kind = KindCancel;
  m.TransferID = id;
  m.Direction = direction;
  m.CancelCode = std::string(code);
  return m;
}

}  // namespace

std::shared_ptr<Controller> NewController(std::shared_ptr<ReceiveStore> store) {
  return std::shared_ptr<Controller>(new Controller(std::move(store)));
}

Controller::Controller(std::shared_ptr<ReceiveStore> store) : receive_(std::move(store)) {}

Controller::~Controller() {
  Close();
  std::unique_lock lock(tasks_->mu);
  tasks_->cv.wait(lock, [&] { return tasks_->running == 0; });
}

// ---- small helpers, lock held ------------------------------------------------

void Controller::fireDoneLocked(outboundTransfer& t, base::Error err) {
  if (t.doneFired) return;
  t.doneFired = true;
  t.err = std::move(err);
  t.done->Notify();
}

Progress Controller::snapshotLocked(const outboundTransfer& t) {
  Progress p = ProgressOf(t.manifest, t.state, t.bytes);
  p.ErrorCode = t.errCode;
  return p;
}

void Controller::fireIncomingLocked(const std::string& id) {
  auto found = incoming_.find(id);
  if (found == incoming_.end()) return;
  found->second->Notify();
  incoming_.erase(found);
}

void Controller::fireIncoming(const std::string& id) {
  std::lock_guard lock(mu_);
  fireIncomingLocked(id);
}

void Controller::rememberEndedLocked(const std::string& id, Direction direction) {
  if (ended_.insert_or_assign(id, direction).second) endedOrder_.push_back(id);
  while (endedOrder_.size() > kRecentlyEndedTransfers) {
    ended_.erase(endedOrder_.front());
    endedOrder_.pop_front();
  }
}

void Controller::rememberEnded(const std::string& id, Direction direction) {
  std::lock_guard lock(mu_);
  rememberEndedLocked(id, direction);
}

bool Controller::recentlyEndedLocked(const std::string& id, Direction direction) const {
  auto found = ended_.find(id);
  return found != ended_.end() && found->second == direction;
}

std::size_t Controller::queuedInProgressLocked() const {
  std::size_t n = 0;
  for (const auto& [id, t] : outbound_)
    if (t->source && (t->state == StatePrepared || t->state == StateActive)) ++n;
  return n;
}

std::shared_ptr<PreparedFile> Controller::unstartedSourceLocked(const outboundTransfer& t) {
  return t.state == StatePrepared ? t.source : nullptr;
}

void Controller::incomingEnded(const std::string& id) {
  IncomingEndedReceiver ended;
  {
    std::lock_guard lock(mu_);
    ended = incomingEnded_;
  }
  if (ended) ended(id);
}

// ---- set-up ------------------------------------------------------------------

base::Error Controller::SetVerifiedReceiver(VerifiedReceiver receiver) {
  if (!receiver) return ErrVerifiedReceiverRequired;
  std::lock_guard lock(mu_);
  if (closed_ || verified_ || !incoming_.empty()) return ErrVerifiedReceiverSet;
  verified_ = std::move(receiver);
  return {};
}

base::Error Controller::SetIncomingEndedReceiver(IncomingEndedReceiver receiver) {
  if (!receiver) return ErrIncomingEndedReceiverRequired;
  std::lock_guard lock(mu_);
  if (closed_ || incomingEnded_ || !incoming_.empty()) return ErrIncomingEndedReceiverSet;
  incomingEnded_ = std::move(receiver);
  return {};
}

base::Error Controller::BindSender(SendFunc send) {
  if (!send) return ErrSenderRequired;
  std::lock_guard lock(mu_);
  if (closed_ || send_) return ErrSenderBound;
  send_ = std::move(send);
  return {};
}

base::Error Controller::ExpectIncoming(const Manifest& manifest) {
  auto signal = std::make_shared<base::Signal>();
  {
    std::lock_guard lock(mu_);
    if (closed_ || incoming_.contains(manifest.TransferID)) return ErrClosedOrExists;
    incoming_.emplace(manifest.TransferID, signal);
  }
  base::Error err = receive_->Expect(manifest);
  std::unique_lock lock(mu_);
  if (err) {
    auto found = incoming_.find(manifest.TransferID);
    if (found != incoming_.end() && found->second == signal) incoming_.erase(found);
    return err;
  }
  if (closed_) {
    // Closed while the store registered it: the store was closed before, so
    // this record must go by hand.
    lock.unlock();
    (void)receive_->Release(manifest.TransferID);
    return ErrClosedOrExists;
  }
  // The id is live again; its messages are no longer late ones.
  if (ended_.erase(manifest.TransferID) > 0) std::erase(endedOrder_, manifest.TransferID);
  return {};
}

// ---- the peer's messages -------------------------------------------------------

base::Error Controller::ReceiveBulk(const base::Context& ctx, const Message& m) {
  if (ctx.Done()) return ErrControllerUnavailable;
  std::unique_lock lock(mu_);
  if (closed_) return ErrControllerClosed;
  auto found = outbound_.find(m.TransferID);
  const bool late = recentlyEndedLocked(m.TransferID, m.Direction);

  if (m.Kind == KindAck) {
    if (found != outbound_.end()) {
      outboundTransfer& t = *found->second;
      if (t.manifest.Direction == m.Direction && SameManifest(t.manifest, m) &&
          t.state == StateActive) {
        t.state = std::string(StateVerified);
        t.bytes = t.manifest.TotalSize;
        t.ack->Notify();
        return {};
      }
    }
    return late ? base::Error() : ErrAckRejected;
  }

  if (m.Kind == KindReady) {
    if (found != outbound_.end()) {
      Outbound t = found->second;
      if (t->source && t->state == StatePrepared && SameManifest(t->manifest, m)) {
        // The stream outlives the call that queued it and the reader that
        // started it; only Cancel, the peer's cancel, Release or Close end it.
        auto [streamCtx, cancel] = base::WithCancel(base::Context::Background());
        t->cancel = cancel;
        t->state = std::string(StateActive);
        SendFunc send = send_;
        {
          std::lock_guard tl(tasks_->mu);
          ++tasks_->running;
        }
        std::thread([this, t, streamCtx = streamCtx, send, counter = tasks_] {
          runQueued(t, streamCtx, send);
          std::lock_guard tl(counter->mu);
          --counter->running;
          counter->cv.notify_all();
        }).detach();
        return {};
      }
    }
    return late ? base::Error() : ErrReadinessRejected;
  }

  if (m.Kind == KindCancel && found != outbound_.end()) {
    outboundTransfer& t = *found->second;
    if (t.manifest.Direction != m.Direction) return ErrCancelDirection;
    std::shared_ptr<PreparedFile> unstarted = unstartedSourceLocked(t);
    t.state = std::string(StateCancelled);
    t.errCode = m.CancelCode;
    t.cancel();
    fireDoneLocked(t, base::ErrCanceled);
    lock.unlock();
    if (unstarted) (void)unstarted->Close();
    return {};
  }

  // A message of a transfer this side already ended, still in flight. (An id
  // being expected anew is remembered until ExpectIncoming returns; the peer
  // sends for the new transfer only after that.)
  if (late) return {};

  SendFunc send = send_;
  lock.unlock();
  return receiveIncoming(ctx, m, std::move(send));
}

base::Error Controller::receiveIncoming(const base::Context& ctx, const Message& m, SendFunc send) {
  base::Result<std::optional<Message>> reply = receive_->Receive(ctx, m);
  if (!reply) {
    {
      std::lock_guard lock(mu_);
      // Ended here (Cancel, Release) between the check in ReceiveBulk and the
      // store's answer: a late message after all.
      if (recentlyEndedLocked(m.TransferID, m.Direction)) return {};
      fireIncomingLocked(m.TransferID);
    }
    incomingEnded(m.TransferID);
    return reply.error();
  }
  if (!reply->has_value()) {
    if (m.Kind == KindCancel) {
      fireIncoming(m.TransferID);
      incomingEnded(m.TransferID);
    }
    return {};
  }

  VerifiedReceiver verified;
  {
    std::lock_guard lock(mu_);
    verified = verified_;
  }
  if (verified) {
    base::Result<std::string> path = receive_->VerifiedPath(m.TransferID);
    base::Error refused = path ? verified(ManifestOf(m), *path) : path.error();
    if (refused) {
      (void)receive_->Release(m.TransferID);
      if (send) (void)send(ctx, CancelMessage(m.TransferID, m.Direction, CancelIOFailed));
      {
        std::lock_guard lock(mu_);
        fireIncomingLocked(m.TransferID);
        rememberEndedLocked(m.TransferID, m.Direction);
      }
      incomingEnded(m.TransferID);
      return {};
    }
  }
  if (!send) return ErrAckSenderUnavailable;
  if (base::Error err = send(ctx, **reply)) return err;
  if (verified) {
    (void)receive_->Release(m.TransferID);
    std::lock_guard lock(mu_);
    rememberEndedLocked(m.TransferID, m.Direction);
  }
  // Verified either way: a Wait on it can end now.
  fireIncoming(m.TransferID);
  return {};
}

void Controller::runQueued(Outbound t, base::Context ctx, SendFunc send) {
  std::shared_ptr<PreparedFile> source;
  ProgressFunc report;
  {
    std::lock_guard lock(mu_);
    source = t->source;
    report = t->report;
  }
  base::Error result = source ? source->Stream(ctx, send, report) : ErrStreamUnavailable;
  if (!result) result = t->ack->Wait(ctx);
  std::lock_guard lock(mu_);
  auto found = outbound_.find(t->manifest.TransferID);
  if (found == outbound_.end() || found->second != t) return;  // released or closed
  if (result && t->state == StateActive) {
    t->state = std::string(StateFailed);
    t->errCode = std::string(CancelIOFailed);
  }
  fireDoneLocked(*t, result);
}

// ---- outgoing ----------------------------------------------------------------

base::Error Controller::Queue(std::shared_ptr<PreparedFile> file, ProgressFunc report) {
  if (!file) return ErrQueuedSourceUnavailable;
  auto t = std::make_shared<outboundTransfer>();
  t->manifest = file->Manifest();
  t->state = std::string(StatePrepared);
  t->source = file;
  t->report = std::move(report);
  {
    std::lock_guard lock(mu_);
    if (!closed_ && send_ && !outbound_.contains(t->manifest.TransferID) &&
        queuedInProgressLocked() < kMaxQueuedTransfers) {
      if (ended_.erase(t->manifest.TransferID) > 0) std::erase(endedOrder_, t->manifest.TransferID);
      outbound_.emplace(t->manifest.TransferID, t);
      return {};
    }
  }
  (void)file->Close();
  return ErrQueuedSourceRejected;
}

base::Error Controller::SendReady(const base::Context& ctx, const Manifest& manifest) {
  if (manifest.Validate(MaxTransferSize)) return ErrReadinessUnavailable;
  SendFunc send;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !send_) return ErrReadinessSenderUnavailable;
    send = send_;
  }
  Message ready;
  ready.Kind = KindReady;
  ready.TransferID = manifest.TransferID;
  ready.Direction = manifest.Direction;
  ready.TotalSize = manifest.TotalSize;
  ready.SHA256.assign(manifest.SHA256.begin(), manifest.SHA256.end());
  return send(ctx, ready);
}

base::Error Controller::Stream(const base::Context& ctx, std::shared_ptr<PreparedFile> file,
                               ProgressFunc report) {
  if (!file) return ErrStreamUnavailable;
  auto [streamCtx, cancel] = base::WithCancel(ctx);
  struct EndOnReturn {
    base::CancelFunc cancel;
    ~EndOnReturn() { cancel(); }
  } ender{cancel};
  auto t = std::make_shared<outboundTransfer>();
  t->manifest = file->Manifest();
  t->state = std::string(StateActive);
  t->cancel = cancel;
  const std::string id = t->manifest.TransferID;
  SendFunc send;
  {
    std::lock_guard lock(mu_);
    if (!closed_ && send_ && !outbound_.contains(id)) {
      if (ended_.erase(id) > 0) std::erase(endedOrder_, id);
      outbound_.emplace(id, t);
      send = send_;
    }
  }
  if (!send) {
    cancel();
    (void)file->Close();
    return ErrOutboundRejected;
  }

  auto wrapper = [this, t, &report](const Progress& p) {
    {
      std::lock_guard lock(mu_);
      auto found = outbound_.find(t->manifest.TransferID);
      if (found != outbound_.end() && found->second == t && t->state == StateActive)
        t->bytes = p.Bytes;
    }
    if (report) report(p);
  };
  if (base::Error err = file->Stream(streamCtx, send, wrapper)) {
    std::lock_guard lock(mu_);
    auto found = outbound_.find(id);
    if (found != outbound_.end() && found->second == t && t->state == StateActive) {
      t->state = std::string(StateFailed);
      t->errCode = std::string(CancelIOFailed);
    }
    fireDoneLocked(*t, err);
    return err;
  }
  base::Error result = t->ack->Wait(streamCtx);
  std::lock_guard lock(mu_);
  fireDoneLocked(*t, result);
  return result;
}

// ---- queries -----------------------------------------------------------------

WaitResult Controller::Wait(const base::Context& ctx, std::string_view transferID) {
  std::unique_lock lock(mu_);
  for (;;) {
    auto found = outbound_.find(transferID);
    if (found == outbound_.end()) break;
    Outbound t = found->second;
    if (t->doneFired) return {snapshotLocked(*t), t->err};
    std::shared_ptr<base::Signal> done = t->done;
    lock.unlock();
    if (base::Error err = done->Wait(ctx)) return {Progress{}, err};
    lock.lock();
  }
  std::shared_ptr<base::Signal> signal;
  auto found = incoming_.find(transferID);
  if (found != incoming_.end()) signal = found->second;
  lock.unlock();
  if (signal)
    if (base::Error err = signal->Wait(ctx)) return {Progress{}, err};
  base::Result<Progress> status = receive_->Status(transferID);
  if (!status) return {Progress{}, status.error()};
  return {*status, base::Error()};
}

base::Result<Progress> Controller::Status(std::string_view transferID) const {
  {
    std::lock_guard lock(mu_);
    auto found = outbound_.find(transferID);
    if (found != outbound_.end()) return snapshotLocked(*found->second);
  }
  return receive_->Status(transferID);
}

base::Result<std::string> Controller::VerifiedPath(std::string_view transferID) const {
  return receive_->VerifiedPath(transferID);
}

// ---- ending ------------------------------------------------------------------

base::Error Controller::Cancel(const base::Context& ctx, std::string_view transferID,
                               std::string_view code) {
  // An ended ctx still ends the transfer here; only the message may not go.
  if (!ValidCancelCode(code)) return ErrCancellationRejected;
  const std::string id(transferID);
  Direction direction;
  SendFunc send;
  std::shared_ptr<PreparedFile> unstarted;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrControllerClosed;
    auto found = outbound_.find(id);
    if (found != outbound_.end()) {
      outboundTransfer& t = *found->second;
      unstarted = unstartedSourceLocked(t);
      t.state = std::string(StateCancelled);
      t.errCode = std::string(code);
      // A running stream fires done when it stops; a queued one that never
      // started keeps it pending until Release or Close.
      t.cancel();
      direction = t.manifest.Direction;
    } else {
      base::Result<Progress> status = receive_->Status(id);
      if (!status) return ErrTransferUnavailable;
      (void)receive_->Cancel(id, code);
      fireIncomingLocked(id);
      direction = status->Direction;
    }
    rememberEndedLocked(id, direction);
    send = send_;
  }
  // Closed outside the lock, as Release does.
  if (unstarted) (void)unstarted->Close();
  if (!send) return ErrCancellationSenderUnavailable;
  return send(ctx, CancelMessage(id, direction, code));
}

base::Error Controller::Release(std::string_view transferID) {
  const std::string id(transferID);
  std::shared_ptr<PreparedFile> source;
  std::shared_ptr<base::Signal> signal;
  bool outgoing = false;
  {
    std::lock_guard lock(mu_);
    auto found = outbound_.find(id);
    if (found != outbound_.end()) {
      outgoing = true;
      Outbound t = found->second;
      t->cancel();
      source = t->source;
      fireDoneLocked(*t, base::ErrCanceled);
      rememberEndedLocked(id, t->manifest.Direction);
      outbound_.erase(found);
    } else if (auto in = incoming_.find(id); in != incoming_.end()) {
      signal = in->second;  // stays until the record is gone (see below)
    }
  }
  if (outgoing) {
    // Closed outside the lock: it waits for a read in progress.
    if (source) (void)source->Close();
    return {};
  }
  // Remembered before the record goes: a message the reader takes up
  // meanwhile is late, never one of an unknown transfer.
  base::Result<Progress> status = receive_->Status(id);
  if (status) rememberEnded(id, status->Direction);
  base::Error err = receive_->Release(id);
  // Fired and removed once the record is gone, so a Wait, early or late,
  // never reads it half released.
  if (signal) {
    std::lock_guard lock(mu_);
    auto in = incoming_.find(id);
    if (in != incoming_.end() && in->second == signal) incoming_.erase(in);
    signal->Notify();
  }
  return err;
}

base::Error Controller::Close() {
  std::vector<std::shared_ptr<PreparedFile>> sources;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    for (auto& [id, t] : outbound_) {
      t->cancel();
      if (t->source) sources.push_back(t->source);
      fireDoneLocked(*t, base::ErrCanceled);
    }
    outbound_.clear();
  }
  for (const auto& source : sources) (void)source->Close();
  base::Error err = receive_->Close();
  // The signals stay until the store has dropped every record, so a Wait,
  // early or late, sees the end and never a record about to go.
  std::lock_guard lock(mu_);
  for (auto& [id, signal] : incoming_) signal->Notify();
  incoming_.clear();
  return err;
}

}  // namespace cspbulk
