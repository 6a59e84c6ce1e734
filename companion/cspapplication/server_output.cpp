// The output half of the Server: the response queue, the writer, the failure
// handling, draining, bulk sending and the waits.
#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "base/worker_pool.h"
#include "companion/cspapplication/server.h"
#include "companion/cspwire/frame.h"

namespace cspapplication {

base::Error Server::queue(serverWrite write, bool writeAfter) {
  (void)pending_->Add(1);
  std::unique_lock lock(writeMu_);
  if (writeClosed_) {
    lock.unlock();
    finishWrite(write, ErrWriterIsClosed);
    return ErrWriterIsClosed;
  }
  if (writes_.size() >= kResponseQueueSlots) {
    lock.unlock();
    finishWrite(write, ErrQueueInvariant);
    return ErrQueueInvariant;
  }
  writes_.push_back(std::move(write));
  // A task writing looks at the queue before it stops; a dispatch task
  // writes itself once it has let go of what its dispatch held.
  if (writing_ || writeAfter) return {};
  lock.unlock();
  writeCv_.notify_one();
  return {};
}

void Server::writeIfIdle() {
  std::unique_lock lock(writeMu_);
  if (writing_ || writeClosed_ || writes_.empty()) return;
  // The writer is idle: this task writes in its place, which saves a wake-up
  // per answer. One writer at a time, in queue order, as ever.
  writing_ = true;
  writeQueued(lock);
}

base::Error Server::queueApplicationError(std::shared_ptr<ResponseLease> lease,
                                          std::string_view code, const Message& request) {
  std::optional<std::string_view> text = ApplicationErrorMessage(code);
  if (!text) return ErrApplicationErrorProjection;
  serverWrite write;
  write.message.Kind = KindResponse;
  write.message.RequestID = request.RequestID;
  write.message.Method = request.Method;
  write.message.ErrorCode = std::string(code);
  write.message.ErrorMessage = std::string(*text);
  write.lease = std::move(lease);
  return queue(std::move(write));
}

base::Error Server::queueControlError(std::string_view code, const Message& request) {
  std::optional<std::string_view> text = ApplicationErrorMessage(code);
  if (!text || (code != "REQUEST_ID_REUSED" && code != "BACKPRESSURE"))
    return ErrControlErrorProjection;
  // One control error outstanding per channel: this waits while the previous
  // one is queued or being written, and the reader reads nothing meanwhile.
  // Only the reader queues control errors, so the wait is the reader's.
  base::Result<std::shared_ptr<ControlLease>> lease =
      ledger_->AcquireControl(readCtx_, channelKey_);
  if (!lease) return lease.error();
  return queueApplicationError(*lease, code, request);
}

base::Error Server::queueCallFailureCandidate(std::shared_ptr<ResponseLease> lease,
                                              std::string_view code, std::string_view message,
                                              bool terminalCandidate, const Message& request) {
  base::Result<std::string> document = [&]() -> base::Result<std::string> {
    if (auto* projector = dynamic_cast<CallFailureProjector*>(dispatcher_.get()))
      return projector->ProjectCallFailure(request.RequestID, code, message, "not_executed", false);
    return FailedCallPayload(request.RequestID, code, message, "not_executed", false, now_());
  }();
  if (!document) {
    if (lease) lease->Release();
    return document.error();
  }
  serverWrite write;
  write.message.Kind = KindResponse;
  write.message.RequestID = request.RequestID;
  write.message.Method = request.Method;
  write.message.Payload = base::Bytes(document->begin(), document->end());
  write.lease = std::move(lease);
  write.terminalCandidate = terminalCandidate;
  return queue(std::move(write));
}

void Server::writeLoop() {
  for (;;) {
    std::unique_lock lock(writeMu_);
    writeCv_.wait(lock, [&] { return writeClosed_ || (!writes_.empty() && !writing_); });
    if (writeClosed_) break;
    writing_ = true;
    if (!writeQueued(lock)) break;
  }
  workers_.Done();
}

bool Server::writeQueued(std::unique_lock<std::mutex>& lock) {
  while (!writeClosed_ && !writes_.empty()) {
    serverWrite write = std::move(writes_.front());
    writes_.pop_front();
    lock.unlock();
    base::Error err = writeOne(write);
    const bool terminal = write.terminal, candidate = write.terminalCandidate;
    finishWrite(write, err);
    // The channel ends while this task still writes, so nothing queued
    // after the failing write is written.
    if (err || terminal) {
      fail(err ? err : ErrSessionEnded);
      lock.lock();
      writing_ = false;
      lock.unlock();
      writerFreeCv_.notify_all();
      return false;
    }
    if (candidate) {
      terminalPending_.store(false);
      {
        std::lock_guard g(waitMu_);
        terminalFailed_ = true;
      }
      waitCv_.notify_all();
    }
    lock.lock();
  }
  writing_ = false;
  const bool open = !writeClosed_;
  lock.unlock();
  // Serve waits for the writer role to be let go before it returns.
  writerFreeCv_.notify_all();
  return open;
}

base::Error Server::writeOne(serverWrite& write) {
  base::Result<base::Bytes> encoded =
      write.bulk
          ? bulk_->Encode(*write.bulk)
          : Encode(write.message.Kind, write.message.RequestID, write.message.Method,
                   write.message.Payload, write.message.ErrorCode, write.message.ErrorMessage);
  if (!write.bulk) {
    base::Wipe(write.message.Payload);
    write.message.Payload.clear();
  }
  if (!encoded) return encoded.error();
  base::Result<base::Bytes> sealed = secure_->Seal(*encoded);
  base::Wipe(*encoded);
  if (!sealed) return sealed.error();
  base::Error err = cspwire::WriteFrame(connection_.get(), cspwire::KindLoginSecure, *sealed);
  base::Wipe(*sealed);
  if (err) return err;
  if (write.delivery) {
    if (base::Error commit = write.delivery->Commit()) return commit;
    write.delivery.reset();
  }
  return {};
}

void Server::finishWrite(serverWrite& write, base::Error failure) {
  releaseWrite(write);
  if (write.result) write.result->Offer(failure);
  if (write.bulkSlot) releaseBulkSlot();
  (void)pending_->Done();
}

void Server::releaseWrite(serverWrite& write) {
  if (write.delivery) {
    write.delivery->Abort();
    write.delivery.reset();
  }
  base::Wipe(write.message.Payload);
  if (write.bulk) write.bulk->Wipe();
  if (write.lease) {
    write.lease->Release();
    write.lease.reset();
  }
}

void Server::drainWrites() {
  std::deque<serverWrite> left;
  {
    std::lock_guard lock(writeMu_);
    left.swap(writes_);
  }
  for (serverWrite& write : left) finishWrite(write, ErrWriterClosed);
}

void Server::fail(base::Error failure) {
  if (!failure) failure = ErrChannelClosed;
  std::call_once(once_, [&] {
    {
      std::lock_guard lock(errMu_);
      err_ = failure;
    }
    {
      std::lock_guard lock(writeMu_);
      writeClosed_ = true;
    }
    writeCv_.notify_all();
    dispatchThreads_.Stop();
    cancel_();
    mediaScopes_->beginClose();
    connection_->Close();
    secure_->Close();
    drainWrites();
    if (auto* observer = dynamic_cast<ChannelLifecycleObserver*>(dispatcher_.get()))
      observer->ChannelClosed(binding_);
    ledger_->CloseChannel(channelKey_);
    resolver_->CloseApplicationBinding(channelKey_);
    {
      std::lock_guard lock(waitMu_);
      done_ = true;
    }
    waitCv_.notify_all();
    doneSignal_.Notify();
  });
}

void Server::Close() { fail(ErrChannelClosedLocally); }

void Server::BeginDrain(base::WallTime deadline) {
  if (deadline.IsZero()) return;
  base::Result<std::int64_t> nanos = deadline.UnixNanos();
  // A deadline too far off for nanoseconds cannot be earlier than any other.
  if (!nanos) return;
  std::int64_t current = drainUntil_.load();
  while ((current == 0 || *nanos < current) &&
         !drainUntil_.compare_exchange_weak(current, *nanos)) {
  }
  draining_.store(true);
  {
    // A drain already waiting re-arms its timer for an earlier deadline.
    std::lock_guard lock(waitMu_);
  }
  waitCv_.notify_all();
  // A reader waiting for a reservation or the control lease is not in a read.
  stopReading_();
  // Connection deadlines are readings of the system continuous clock. A
  // connection that refuses (one already closed, as when the controller went
  // away and this channel's own failure is under way) fails the channel, but
  // from a worker: the supervisor calls in holding its lock and the handle
  // registry's, and the failure handling closes the binding through that
  // registry, or waits for a failure already running that does.
  if (connection_->SetReadDeadline(base::SystemContinuousClock().Now())) {
    base::SharedWorkers().Post([self = shared_from_this()] { self->fail(ErrDrainStopReader); });
  }
}

void Server::finishDrain(base::Error end) {
  const std::int64_t until = drainUntil_.load();
  if (until == 0) {
    fail(end);
    return;
  }
  // The waiter holds the counts, not the server: it may outlive the drain
  // and the serve, and wakes the server only while it still exists.
  std::weak_ptr<Server> weak = weak_from_this();
  std::thread([weak, dispatches = dispatches_, pending = pending_] {
    (void)dispatches->Wait(base::Context::Background());
    (void)pending->Wait(base::Context::Background());
    if (auto self = weak.lock()) {
      {
        std::lock_guard lock(self->waitMu_);
        self->drained_ = true;
      }
      self->waitCv_.notify_all();
    }
  }).detach();

  bool timedOut = false, drained = false;
  std::unique_lock lock(waitMu_);
  for (;;) {
    // An earlier deadline may arrive while the drain runs; the timer is armed
    // again for it. The due reading is taken on the continuous clock at the
    // same moment as the wall time it is measured from.
    const std::int64_t armed = drainUntil_.load();
    lock.unlock();
    const base::ContinuousTime start = clock_->Now();
    std::int64_t nowNanos = 0;
    if (base::Result<std::int64_t> n = now_().UnixNanos()) nowNanos = *n;
    const std::int64_t left = std::max<std::int64_t>(0, armed - nowNanos);
    base::Timer timer = clock_->Timers().At(start + base::Duration(left), [weak] {
      if (auto self = weak.lock()) {
        {
          std::lock_guard g(self->waitMu_);
          self->drainTimerFired_ = true;
        }
        self->waitCv_.notify_all();
      }
    });
    lock.lock();
    waitCv_.wait(
        lock, [&] { return done_ || drainTimerFired_ || drained_ || drainUntil_.load() < armed; });
    const bool ended = done_ || drainTimerFired_ || drained_;
    if (ended && !done_) {
      // The deadline wins a tie: work still running at the deadline is cut off.
      timedOut = drainTimerFired_;
      drained = !timedOut && drained_;
    }
    lock.unlock();
    timer.Stop();
    if (ended) break;
    lock.lock();
  }
  if (timedOut)
    fail(ErrPredecessorDrainDeadline);
  else if (drained)
    fail(ErrPredecessorDrained);
}

void Server::releaseBulkSlot() {
  {
    std::lock_guard lock(waitMu_);
    --bulkSlotsUsed_;
  }
  waitCv_.notify_all();
}

base::Error Server::SendBulk(const base::Context& ctx, const BulkMessage& message) {
  base::Result<std::shared_ptr<base::OneSlot<base::Error>>> result = QueueBulk(ctx, message);
  if (!result) return result.error();
  // The write is finished exactly once, by the writer or by drainWrites, so a
  // result always arrives.
  base::Result<base::Error> outcome = (*result)->Take(base::Context::Background());
  if (!outcome) return ErrBulkSenderClosed;
  return *outcome;
}

base::Result<std::shared_ptr<base::OneSlot<base::Error>>> Server::QueueBulk(
    const base::Context& ctx, BulkMessage message) {
  if (ctx.Done() || !bulk_ || bulk_->Validate(message)) {
    message.Wipe();
    return base::Fail(ErrBulkSenderRejected);
  }
  serverWrite write;
  write.bulk = std::move(message);  // its own copies of digest and data
  write.result = std::make_shared<base::OneSlot<base::Error>>();
  {
    // Bulk writes hold no reservation, so they have slots of their own in
    // the queue; waiting for one keeps envelope insertion from ever finding
    // the queue full.
    std::unique_lock lock(waitMu_);
    waitCv_.wait(lock, [&] { return done_ || bulkSlotsUsed_ < kBulkWriteSlots; });
    if (done_) {
      lock.unlock();
      write.bulk->Wipe();
      return base::Fail(ErrBulkSenderClosed);
    }
    ++bulkSlotsUsed_;
  }
  write.bulkSlot = true;
  std::shared_ptr<base::OneSlot<base::Error>> result = write.result;
  if (base::Error err = queue(std::move(write))) return base::Fail(err);
  return result;
}

void Server::WaitOperations() { (void)dispatches_->Wait(base::Context::Background()); }

base::Error Server::WaitMedia() {
  if (!mediaScopes_) return {};
  return mediaScopes_->wait();
}

}  // namespace cspapplication
