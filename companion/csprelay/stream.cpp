#include "companion/csprelay/stream.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/worker_pool.h"
#include "companion/cspcarrier/handoff_lock.h"
#include "companion/csprelay/errors.h"

namespace csprelay {
namespace {

using cspcarrier::ErrClosedPipe;
using cspcarrier::ErrConnClosed;

constexpr std::array<std::uint8_t, 4> kKeepaliveFrame{0, 0, 0, 0};

// Repeats writes until all of data is written; an impossible count or no
// progress without an error is ErrWriteNoProgress; a write error as it came.
base::Error writeStreamFull(base::Writer& w, base::ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    base::IOResult r = w.Write(data.subspan(done));
    if (r.n < 0 || static_cast<std::size_t>(r.n) > data.size() - done) return ErrWriteNoProgress;
    done += static_cast<std::size_t>(r.n);
    if (r.err) return r.err;
    if (r.n == 0) return ErrWriteNoProgress;
  }
  return base::Error();
}

}  // namespace

struct Stream::Core : std::enable_shared_from_this<Core> {
  Core(std::unique_ptr<cspcarrier::Conn> c, std::unique_ptr<cspcarrier::BufferedReader> r,
       base::TimerService& t)
      : connection(std::move(c)), reader(std::move(r)), timers(t) {}
  ~Core() {
    base::Wipe(readBuffer);
    ended.cancel();
  }

  std::unique_ptr<cspcarrier::Conn> connection;
  std::unique_ptr<cspcarrier::BufferedReader> reader;  // reads `connection`
  base::TimerService& timers;

  cspcarrier::HandoffLock readMu;  // guards reader, readBuffer, readPos, consentReadErr
  base::Bytes readBuffer;
  std::size_t readPos = 0;
  base::Error consentReadErr;

  std::mutex consentReadMu;  // guards consentStarted, consentTask; before readMu
  bool consentStarted = false;
  std::thread consentTask;
  base::Signal consentReadDone;

  std::mutex writeMu;  // guards carrier writes, writeEnded, writeErr
  bool writeEnded = false;
  base::Error writeErr;
  base::Signal writeDone;
  // A tick's keepalive not sent yet. Whoever holds writeMu sends it before
  // releasing the lock and looks again after; a sender that finds the lock
  // taken leaves it owed, since the holder's second look comes after.
  std::atomic<bool> keepaliveOwed{false};

  std::mutex terminateMu;
  bool terminated = false;
  base::Signal done;
  // Ends with `done`; its callbacks run on the timer thread, never under
  // the locks of whoever terminates.
  base::CancelableContext ended = base::WithCancel(base::Context::Background());

  std::mutex keepaliveMu;  // guards the fields below
  base::Timer keepaliveTimer;
  bool keepaliveStopping = false;
  int keepaliveSenders = 0;  // keepalives handed to workers and not finished
  bool keepaliveFinished = false;
  base::Signal keepaliveDone;

  bool usable() const { return connection && reader; }

  base::Error terminate() {
    {
      std::lock_guard g(terminateMu);
      if (terminated) return base::Error();
      terminated = true;
    }
    done.Notify();
    ended.cancel();
    base::Error err = connection ? connection->Close() : base::Error();
    stopKeepalive();
    return err;
  }

  // With readMu held: makes readBuffer hold the rest of a data frame.
  base::Error fillReadBufferLocked() {
    while (readPos == readBuffer.size()) {
      std::array<std::uint8_t, 4> header{};
      base::IOResult r = base::ReadFull(*reader, header);
      if (r.err) {
        terminate();
        return r.err;
      }
      std::uint32_t length = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                             (std::uint32_t(header[2]) << 8) | std::uint32_t(header[3]);
      if (length == 0) continue;
      if (length > kMaxFrame) {
        terminate();
        return ErrFrameLength;
      }
      base::Bytes frame(length);
      r = base::ReadFull(*reader, frame);
      if (r.err) {
        base::Wipe(frame);
        terminate();
        return r.err;
      }
      base::Wipe(readBuffer);
      readBuffer = std::move(frame);
      readPos = 0;
    }
    return base::Error();
  }

  // With writeMu held: the owed keepalive, if any, under the carrier's own
  // write deadline. Its failure is the caller's to act on.
  base::Error sendOwedKeepaliveLocked() {
    if (!keepaliveOwed.exchange(false) || writeEnded || done.Notified()) return base::Error();
    return writeStreamFull(*connection, kKeepaliveFrame);
  }

  // Without writeMu: sends an owed keepalive unless a writer holds the lock
  // (that writer sends it). A failed keepalive terminates the stream.
  void flushOwedKeepalive() {
    while (keepaliveOwed.load()) {
      if (!writeMu.try_lock()) return;
      base::Error err = sendOwedKeepaliveLocked();
      writeMu.unlock();
      if (err) {
        terminate();
        return;
      }
    }
  }

  void armKeepaliveLocked() {
    std::weak_ptr<Core> weak = weak_from_this();
    keepaliveTimer = timers.After(kKeepalivePeriod, [weak] {
      if (auto core = weak.lock()) core->keepaliveTick();
    });
  }

  void finishKeepaliveLocked() {
    if (keepaliveFinished) return;
    keepaliveFinished = true;
    keepaliveTimer.Stop();
    keepaliveDone.Notify();
  }

  void stopKeepalive() {
    std::lock_guard g(keepaliveMu);
    keepaliveStopping = true;
    // A keepalive being sent ends the task itself once it is done.
    if (keepaliveSenders == 0) finishKeepaliveLocked();
  }

  // On the timer thread: owes a keepalive and hands the write to a worker,
  // since the carrier may make a write wait for the peer. The next tick is
  // armed at once, so one keepalive follows every 10 s whatever the writes.
  void keepaliveTick() {
    {
      std::lock_guard g(keepaliveMu);
      if (keepaliveStopping) return finishKeepaliveLocked();
      ++keepaliveSenders;
      keepaliveOwed.store(true);
      armKeepaliveLocked();
    }
    base::SharedWorkers().Post([self = shared_from_this()] { self->sendKeepalive(); });
  }

  // On a worker.
  void sendKeepalive() {
    flushOwedKeepalive();
    std::lock_guard g(keepaliveMu);
    --keepaliveSenders;
    if (keepaliveStopping && keepaliveSenders == 0) finishKeepaliveLocked();
  }
};

std::unique_ptr<Stream> newStream(std::unique_ptr<cspcarrier::Conn> carrier,
                                  std::unique_ptr<cspcarrier::BufferedReader> reader,
                                  base::TimerService& timers) {
  auto core = std::make_shared<Stream::Core>(std::move(carrier), std::move(reader), timers);
  {
    std::lock_guard g(core->keepaliveMu);
    if (core->usable())
      core->armKeepaliveLocked();
    else
      core->finishKeepaliveLocked();
  }
  return std::make_unique<Stream>(std::move(core));
}

Stream::~Stream() { Close(); }

base::IOResult Stream::Read(base::MutableByteView buf) {
  Core& c = *core_;
  if (!c.usable()) return {0, ErrConnClosed};
  if (buf.empty()) return {0, base::Error()};
  std::unique_lock lock(c.readMu);
  if (c.consentReadErr) {
    base::Error err = std::move(c.consentReadErr);
    c.consentReadErr = base::Error();
    return {0, err};
  }
  if (c.done.Notified()) return {0, ErrConnClosed};
  if (base::Error err = c.fillReadBufferLocked()) return {0, err};
  std::size_t n = std::min(buf.size(), c.readBuffer.size() - c.readPos);
  std::memcpy(buf.data(), c.readBuffer.data() + c.readPos, n);
  base::Wipe(base::MutableByteView(c.readBuffer.data() + c.readPos, n));
  c.readPos += n;
  if (c.readPos == c.readBuffer.size()) {
    c.readBuffer.clear();
    c.readPos = 0;
  }
  return {static_cast<std::int64_t>(n), base::Error()};
}

base::IOResult Stream::Write(base::ByteView data) {
  Core& c = *core_;
  if (!c.connection) return {0, ErrConnClosed};
  if (data.empty()) return {0, base::Error()};
  if (data.size() > kMaxFrame) return {0, ErrFrameWrite};
  base::Error err;
  {
    std::lock_guard lock(c.writeMu);
    if (c.writeEnded) return {0, ErrClosedPipe};
    if (c.done.Notified()) return {0, ErrConnClosed};
    std::uint32_t n = static_cast<std::uint32_t>(data.size());
    std::array<std::uint8_t, 4> header{std::uint8_t(n >> 24), std::uint8_t(n >> 16),
                                       std::uint8_t(n >> 8), std::uint8_t(n)};
    err = writeStreamFull(*c.connection, header);
    if (!err) err = writeStreamFull(*c.connection, data);
    // A keepalive that came due during the frame follows it.
    if (!err) err = c.sendOwedKeepaliveLocked();
  }
  if (err) {
    c.terminate();
    return {0, err};
  }
  // One that came due as the lock was released, when the tick's sender
  // found it still held.
  c.flushOwedKeepalive();
  return {static_cast<std::int64_t>(data.size()), base::Error()};
}

base::Error Stream::CloseWrite() {
  Core& c = *core_;
  if (!c.connection) return ErrConnClosed;
  std::unique_lock lock(c.writeMu);
  if (c.writeEnded) {
    base::Error err = c.writeErr;
    lock.unlock();
    c.keepaliveDone.Wait(base::Context::Background());
    return err;
  }
  if (c.done.Notified()) return ErrConnClosed;
  base::Error err = c.connection->CloseWrite();
  if (base::Is(err, cspcarrier::ErrCloseWriteUnsupported)) return ErrOrderedSenderClose;
  c.writeEnded = true;
  c.writeErr = err;
  c.keepaliveOwed.store(false);
  c.writeDone.Notify();
  lock.unlock();
  c.stopKeepalive();
  c.keepaliveDone.Wait(base::Context::Background());
  return err;
}

base::Error Stream::Close() {
  if (!core_) return base::Error();
  Core& c = *core_;
  base::Error err = c.terminate();
  c.keepaliveDone.Wait(base::Context::Background());
  std::thread task;
  {
    std::lock_guard g(c.consentReadMu);
    task = std::move(c.consentTask);
  }
  if (task.joinable()) task.join();
  std::lock_guard lock(c.readMu);
  base::Wipe(c.readBuffer);
  c.readBuffer.clear();
  c.readPos = 0;
  c.consentReadErr = base::Error();
  return err;
}

const base::Signal& Stream::Done() const { return core_->done; }

std::optional<base::Context> Stream::carrierDone() const { return core_->ended.ctx; }

Stream::ReadAheadStart Stream::BeginPendingConsentReadAhead() {
  Core& c = *core_;
  if (!c.usable()) return {false, ErrConnClosed};
  std::lock_guard g(c.consentReadMu);
  if (c.done.Notified()) return {false, ErrConnClosed};
  if (c.consentStarted) return {true, base::Error()};
  if (!c.readMu.try_lock()) return {false, ErrConsentReadOwner};
  c.consentStarted = true;
  // The task owns the read lock from here on and releases it when done.
  c.consentTask = std::thread([core = core_.get()] {
    if (!core->done.Notified()) {
      if (base::Error err = core->fillReadBufferLocked()) core->consentReadErr = err;
    }
    core->readMu.unlock();
    core->consentReadDone.Notify();
  });
  return {true, base::Error()};
}

cspcarrier::NetAddress Stream::LocalAddr() const {
  return core_->connection ? core_->connection->LocalAddr() : cspcarrier::NetAddress();
}
cspcarrier::NetAddress Stream::RemoteAddr() const {
  return core_->connection ? core_->connection->RemoteAddr() : cspcarrier::NetAddress();
}
base::Error Stream::SetDeadline(cspcarrier::Deadline t) {
  return core_->connection ? core_->connection->SetDeadline(t) : ErrConnClosed;
}
base::Error Stream::SetReadDeadline(cspcarrier::Deadline t) {
  return core_->connection ? core_->connection->SetReadDeadline(t) : ErrConnClosed;
}
base::Error Stream::SetWriteDeadline(cspcarrier::Deadline t) {
  return core_->connection ? core_->connection->SetWriteDeadline(t) : ErrConnClosed;
}

}  // namespace csprelay
