#include "companion/framedrelay/connection.h"

#include <condition_variable>
#include <map>

#include "base/worker_pool.h"
#include "companion/internetrelay/frame.h"

namespace framedrelay {

struct Connection::Core {
  std::shared_ptr<cspcarrier::Conn> conn;
  std::unique_ptr<cspcarrier::BufferedReader> reader;
  base::TimerService* timers = nullptr;

  std::mutex writeMu;
  bool writeEnded = false;
  // A keepalive come due and not sent yet. Whoever holds writeMu sends it
  // before releasing the lock and looks again after; a sender that finds the
  // lock taken leaves it owed, since the holder's second look comes after.
  std::atomic<bool> keepaliveOwed{false};

  std::once_flag closeOnce;
  base::Signal done;

  mutable std::mutex failureMu;
  base::Error failure;

  std::mutex directMu;
  bool streamTaken = false;

  void close() {
    std::call_once(closeOnce, [&] {
      conn->Close();
      done.Notify();
    });
  }
  void fail(base::Error err) {
    if (!err) return;
    {
      std::lock_guard g(failureMu);
      if (!failure) failure = std::move(err);
    }
    close();
  }
};

namespace {

// While alive, the end of ctx runs `onEnd` (which moves a deadline to now).
// The destructor waits for a hook that has already started, so the deadline
// the caller clears next is not set again behind its back.
class CancelArrangement {
 public:
  CancelArrangement(const base::Context& ctx, std::function<void()> onEnd) : ctx_(ctx) {
    state_ = std::make_shared<State>();
    callback_ = ctx.OnEnd([state = state_, onEnd = std::move(onEnd)] {
      onEnd();
      std::lock_guard g(state->mu);
      state->finished = true;
      state->cv.notify_all();
    });
  }
  ~CancelArrangement() {
    // A context that cannot end registered nothing: nothing can be running.
    if (callback_.Detach() || !ctx_.CanEnd()) return;
    std::unique_lock g(state_->mu);
    state_->cv.wait(g, [&] { return state_->finished; });
  }
  CancelArrangement(const CancelArrangement&) = delete;
  CancelArrangement& operator=(const CancelArrangement&) = delete;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
  };
  const base::Context& ctx_;
  std::shared_ptr<State> state_;
  base::ContextCallback callback_;
};

cspcarrier::Deadline Now() { return base::SystemContinuousClock().Now(); }

// The raw stream of a direct connection after the hand-over.
class DirectStream : public cspcarrier::Conn {
 public:
  explicit DirectStream(std::shared_ptr<Connection::Core> core) : core_(std::move(core)) {}
  ~DirectStream() override { core_->close(); }
  base::IOResult Read(base::MutableByteView buf) override { return core_->reader->Read(buf); }
  base::IOResult Write(base::ByteView data) override { return core_->conn->Write(data); }
  base::Error Close() override {
    if (core_->done.Notified()) return cspcarrier::ErrConnClosed;
    core_->close();
    return base::Error();
  }
  base::Error CloseWrite() override { return core_->conn->CloseWrite(); }
  cspcarrier::NetAddress LocalAddr() const override { return core_->conn->LocalAddr(); }
  cspcarrier::NetAddress RemoteAddr() const override { return core_->conn->RemoteAddr(); }
  base::Error SetDeadline(cspcarrier::Deadline t) override { return core_->conn->SetDeadline(t); }
  base::Error SetReadDeadline(cspcarrier::Deadline t) override {
    return core_->conn->SetReadDeadline(t);
  }
  base::Error SetWriteDeadline(cspcarrier::Deadline t) override {
    return core_->conn->SetWriteDeadline(t);
  }

 private:
  std::shared_ptr<Connection::Core> core_;
};

struct EnvelopeFields {
  std::int64_t version = 0;
  std::string kind;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&EnvelopeFields::version>("version"),
                                cspwire::JSONMember<&EnvelopeFields::kind>("kind"));
  }
};

// With writeMu held: one frame under ctx, whose end moves the write deadline
// to the present.
base::Error WriteFrameLocked(Connection::Core& core, const base::Context& ctx,
                             std::string_view envelope, std::int64_t maximum) {
  cspcarrier::Conn& conn = *core.conn;
  base::Error err;
  {
    CancelArrangement arrangement(ctx, [&conn] { conn.SetWriteDeadline(Now()); });
    conn.SetWriteDeadline(ctx.Deadline());
    err = internetrelay::WriteFrame(conn, base::AsBytes(envelope), maximum);
  }
  conn.SetWriteDeadline(std::nullopt);
  return err;
}

// With writeMu held: the owed keepalive, if any. ErrWriteClosed after the
// half-close; a write error as it came.
base::Error SendOwedKeepaliveLocked(Connection::Core& core, const base::Context& ctx,
                                    std::int64_t maximum) {
  if (!core.keepaliveOwed.exchange(false)) return base::Error();
  if (core.writeEnded) return ErrWriteClosed;
  if (core.done.Notified()) return base::Error();
  return WriteFrameLocked(core, ctx, EncodeEnvelope(kKindKeepalive, "{}"), maximum);
}

// Without writeMu: sends an owed keepalive unless a writer holds the lock
// (that writer sends it). A write error fails the connection and is returned.
base::Error FlushOwedKeepalive(Connection::Core& core, const base::Context& ctx,
                               std::int64_t maximum) {
  while (core.keepaliveOwed.load()) {
    std::unique_lock g(core.writeMu, std::try_to_lock);
    if (!g.owns_lock()) return base::Error();
    base::Error err = SendOwedKeepaliveLocked(core, ctx, maximum);
    g.unlock();
    if (base::Is(err, ErrWriteClosed)) return err;
    if (err) {
      core.fail(err);
      return err;
    }
  }
  return base::Error();
}

}  // namespace

bool KnownKind(std::string_view kind) {
  for (std::string_view k : {kKindOffer, kKindClientHello, kKindServerHello, kKindClientFinish,
                             kKindSecureFrame, kKindKeepalive})
    if (kind == k) return true;
  return false;
}

std::string EncodeEnvelope(std::string_view kind, std::string_view payloadJSON) {
  std::string out = R"({"version":1,"kind":")";
  out += kind;  // one of the fixed kinds: nothing to escape
  out += R"(","payload":)";
  out += payloadJSON;
  out += "}";
  return out;
}

base::Result<Envelope> DecodeEnvelope(base::ByteView text, std::size_t maximum) {
  // Every member is read first (ignoring unknown ones), then the version and
  // the kind are decoded from their exact names; the payload stays raw text.
  std::map<std::string, cspwire::JSONRaw> members;
  if (cspwire::DecodeJSONObject(text, maximum, members)) return base::Fail(ErrEnvelopeBinding);
  std::string known = "{";
  for (std::string_view name : {"version", "kind"}) {
    auto it = members.find(std::string(name));
    if (it == members.end()) continue;
    if (known.size() > 1) known += ",";
    known.append("\"").append(name).append("\":").append(it->second.Text);
  }
  known += "}";
  EnvelopeFields fields;
  if (cspwire::DecodeJSONObject(known, known.size(), fields)) return base::Fail(ErrEnvelopeBinding);
  Envelope out;
  out.version = fields.version;
  out.kind = std::move(fields.kind);
  // Any JSON value, null included, as its raw text.
  if (auto payload = members.find("payload"); payload != members.end())
    out.payload = payload->second.Text;
  return out;
}

Connection::Connection(std::shared_ptr<cspcarrier::Conn> conn,
                       std::unique_ptr<cspcarrier::BufferedReader> reader, std::int64_t maximum,
                       bool direct, base::TimerService& timers)
    : core_(std::make_shared<Core>()),
      maximum_(maximum <= 0 ? kDefaultMaximum : maximum),
      direct_(direct) {
  core_->conn = std::move(conn);
  core_->reader = std::move(reader);
  core_->timers = &timers;
}

Connection::~Connection() {
  // A taken direct stream keeps the core (and the connection) alive.
  std::lock_guard g(core_->directMu);
  if (!core_->streamTaken) core_->close();
}

void Connection::fail(base::Error err) { core_->fail(std::move(err)); }

base::Error Connection::Write(const base::Context& ctx, std::string_view kind,
                              std::string_view payloadJSON) {
  if (!KnownKind(kind) || core_->done.Notified()) return ErrConnectionUnavailable;
  // Checked under its own size: a well-formed payload that is too long is
  // refused below as an envelope over the bound, not as bad JSON.
  std::map<std::string, cspwire::JSONRaw> check;
  if (base::Error err = cspwire::DecodeJSONObject(payloadJSON, payloadJSON.size(), check))
    return err;
  std::string envelope = EncodeEnvelope(kind, payloadJSON);
  if (static_cast<std::int64_t>(envelope.size()) > maximum_) return ErrEnvelopeBound;

  base::Error err;
  {
    std::lock_guard g(core_->writeMu);
    if (core_->writeEnded) return ErrWriteClosed;
    err = WriteFrameLocked(*core_, ctx, envelope, maximum_);
    // A keepalive that came due during the frame follows it.
    if (!err) err = SendOwedKeepaliveLocked(*core_, ctx, maximum_);
  }
  if (err) {
    fail(err);
    return err;
  }
  // One that came due as the lock was released, when the keepalive's sender
  // found it still held.
  (void)FlushOwedKeepalive(*core_, ctx, maximum_);
  return base::Error();
}

base::Result<std::string> Connection::ReadPayload(const base::Context& ctx, std::string_view kind) {
  if (!KnownKind(kind) || core_->done.Notified()) return base::Fail(ErrConnectionUnavailable);
  cspcarrier::Conn& conn = *core_->conn;
  for (;;) {
    base::Result<base::Bytes> frame;
    {
      CancelArrangement arrangement(ctx, [&conn] { conn.SetReadDeadline(Now()); });
      conn.SetReadDeadline(ctx.Deadline());
      frame = internetrelay::ReadFrame(*core_->reader, maximum_);
    }
    conn.SetReadDeadline(std::nullopt);
    if (!frame) {
      fail(frame.error());
      return base::Fail(frame.error());
    }
    auto envelope = DecodeEnvelope(*frame, static_cast<std::size_t>(maximum_));
    if (!envelope || envelope->version != 1 || envelope->payload.empty())
      return base::Fail(ErrEnvelopeBinding);
    if (envelope->kind == kKindKeepalive) continue;
    if (envelope->kind != kind) return base::Fail(ErrEnvelopeBinding);
    return std::move(envelope->payload);
  }
}

base::Error Connection::WriteSecureFrame(const base::Context& ctx, std::string_view frameJSON) {
  if (base::Error err =
          cspwire::RequireJSONObjectFields(frameJSON, frameJSON.size(), kSecureFrameMembers))
    return err;
  return Write(ctx, kKindSecureFrame, frameJSON);
}

base::Result<std::string> Connection::ReadSecureFrame(const base::Context& ctx) {
  auto payload = ReadPayload(ctx, kKindSecureFrame);
  if (!payload) return payload;
  if (cspwire::RequireJSONObjectFields(*payload, static_cast<std::size_t>(maximum_),
                                       kSecureFrameMembers))
    return base::Fail(ErrEnvelopePayload);
  return payload;
}

base::Error Connection::WaitFirstByte(const base::Context& ctx) {
  if (ctx.Done()) {
    fail(ctx.Err());
    return ctx.Err();
  }
  cspcarrier::Conn& conn = *core_->conn;
  base::Error err;
  {
    CancelArrangement arrangement(ctx, [&conn] { conn.SetReadDeadline(Now()); });
    conn.SetReadDeadline(ctx.Deadline());
    err = core_->reader->Fill();
  }
  conn.SetReadDeadline(std::nullopt);
  if (!err) err = ctx.Err();
  fail(err);
  return err;
}

void Connection::StartKeepalive(const base::Context& ctx) {
  // Timed on the timer service; the write is a worker's, since the stream may
  // make it wait for the peer, under ctx like any write. The next tick is
  // armed at once, so one keepalive comes due every 10 s whatever the writes.
  struct Task : std::enable_shared_from_this<Task> {
    std::weak_ptr<Core> core;
    base::Context ctx;
    std::int64_t maximum;
    base::TimerService* timers;
    std::mutex mu;
    base::Timer timer;
    base::ContextCallback onEnd;
    bool ended = false;

    void arm() {
      std::lock_guard g(mu);
      armLocked();
    }
    void armLocked() {
      if (ended) return;
      timer = timers->After(kKeepaliveInterval, [self = shared_from_this()] { self->tick(); });
    }
    void end() {
      std::lock_guard g(mu);
      ended = true;
      timer.Stop();
    }
    // On the timer thread: never waits.
    void tick() {
      auto c = core.lock();
      if (!c || ctx.Done() || c->done.Notified()) return end();
      {
        std::lock_guard g(mu);
        if (ended) return;
        c->keepaliveOwed.store(true);
        armLocked();
      }
      base::SharedWorkers().Post([self = shared_from_this()] { self->send(); });
    }
    // On a worker.
    void send() {
      auto c = core.lock();
      if (!c || ctx.Done()) return end();
      base::Error err = FlushOwedKeepalive(*c, ctx, maximum);
      // After the half-close the task ends quietly; a failed write has
      // closed the connection.
      if (err) end();
    }
  };
  auto task = std::make_shared<Task>();
  task->core = core_;
  task->ctx = ctx;
  task->maximum = maximum_;
  task->timers = core_->timers;
  task->onEnd = ctx.OnEnd([weak = std::weak_ptr<Task>(task)] {
    if (auto t = weak.lock()) t->end();
  });
  task->arm();
}

base::Error Connection::CloseWrite() {
  std::lock_guard g(core_->writeMu);
  if (core_->writeEnded) return base::Error();
  base::Error err = core_->conn->CloseWrite();
  if (base::Is(err, cspcarrier::ErrCloseWriteUnsupported)) return ErrHalfCloseUnavailable;
  core_->writeEnded = true;
  return err;
}

void Connection::Close() { core_->close(); }

const base::Signal& Connection::Done() const { return core_->done; }

base::Error Connection::Err() const {
  std::lock_guard g(core_->failureMu);
  return core_->failure;
}

base::Result<std::unique_ptr<cspcarrier::Conn>> Connection::TakeDirectStream() {
  if (!direct_) return base::Fail(ErrDirectUnavailable);
  std::lock_guard g(core_->directMu);
  if (core_->streamTaken) return base::Fail(ErrDirectTransferred);
  core_->streamTaken = true;
  return std::unique_ptr<cspcarrier::Conn>(new DirectStream(core_));
}

base::Result<std::unique_ptr<Connection>> WrapDirect(std::unique_ptr<cspcarrier::Conn> conn,
                                                     std::int64_t maximum,
                                                     base::TimerService& timers) {
  if (!conn || maximum < 0 || maximum > kDirectMaximum) return base::Fail(ErrDirectBound);
  std::int64_t effective = maximum == 0 ? kDefaultMaximum : maximum;
  std::shared_ptr<cspcarrier::Conn> shared(std::move(conn));
  auto reader = std::make_unique<cspcarrier::BufferedReader>(
      *shared, std::max<std::size_t>(16, static_cast<std::size_t>(effective) + 4));
  return std::make_unique<Connection>(std::move(shared), std::move(reader), effective, true,
                                      timers);
}

}  // namespace framedrelay
