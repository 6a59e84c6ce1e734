#include "companion/csprelay/waiting_endpoint.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/ct.h"
#include "base/timer.h"
#include "base/worker_pool.h"
#include "companion/cspcarrier/shared_conn.h"
#include "companion/csprelay/errors.h"
#include "companion/csprelay/handshake.h"
#include "companion/csprelay/stream.h"

namespace csprelay {

// Every field is guarded by mu.
struct waitingEndpointState {
  std::mutex mu;
  std::shared_ptr<cspcarrier::Conn> connection;
  std::unique_ptr<cspcarrier::BufferedReader> reader;
  base::WallTime routeExpiresAt;
  std::shared_ptr<PostJoinWaitingTransition> authority;
  std::optional<cspproductadmission::Admission> admission;  // only when in force
  base::crypto::Digest32 completionID{};
  std::array<std::uint8_t, 32> registryKey{};
  bool claimed = false;
  bool closed = false;
  base::WallClock* clock = nullptr;

  ~waitingEndpointState() {
    base::Wipe(base::MutableByteView(completionID));
    base::Wipe(base::MutableByteView(registryKey));
  }
};

namespace {

// The watcher's state, shared by its timer, its context hook and the stop
// function.
struct AuthorityWatcher : std::enable_shared_from_this<AuthorityWatcher> {
  AuthorityWatcher(std::shared_ptr<PostJoinWaitingTransition> t, std::function<void()> a,
                   base::TimerService& s)
      : transition(std::move(t)), onLost(std::move(a)), timers(s) {}

  std::shared_ptr<PostJoinWaitingTransition> transition;
  std::function<void()> onLost;
  base::TimerService& timers;

  std::mutex mu;  // guards the fields below
  std::condition_variable idle;
  bool ended = false;  // stopped, or the on-lost action was taken
  bool busy = false;   // a tick or the action runs outside the lock
  base::Timer timer;
  base::ContextCallback hook;

  // The check runs on a worker, never on the timer thread: it asks the
  // registry trust store, whose lock a relay attempt holds while it dials
  // (and the probe lock is held across the transition's relay attempt).
  void armLocked() {
    std::weak_ptr<AuthorityWatcher> weak = weak_from_this();
    timer = timers.After(kWaitingAuthorityTick, [weak] {
      base::SharedWorkers().Post([weak] {
        if (auto w = weak.lock()) w->tick(false);
      });
    });
  }

  // A tick checks the authority; the context's end loses it outright.
  void tick(bool contextEnded) {
    {
      std::lock_guard g(mu);
      if (ended) return;
      busy = true;
    }
    bool lost = contextEnded || transition->requireCurrent();
    std::function<void()> action;
    {
      std::lock_guard g(mu);
      if (!ended && lost) {
        ended = true;
        timer.Stop();
        hook.Detach();
        action = std::move(onLost);
        onLost = nullptr;
      } else if (!ended) {
        armLocked();
      }
    }
    if (action) action();
    std::lock_guard g(mu);
    busy = false;
    idle.notify_all();
  }

  void stop() {
    std::unique_lock g(mu);
    ended = true;
    timer.Stop();
    hook.Detach();
    onLost = nullptr;
    idle.wait(g, [this] { return !busy; });
  }
};

base::Error Refuse(const std::shared_ptr<cspcarrier::Conn>& connection) {
  if (connection) connection->Close();
  return ErrChannelUnavailable;
}

bool InForce(const cspproductadmission::Admission* admission) {
  return admission && !admission->LocalProduct().empty();
}

}  // namespace

base::Error registryPostJoinWaitingTransition::requireCurrent() {
  if (!authority_) return ErrChannelUnavailable;
  std::lock_guard g(probeMu_);
  return authority_->RequireCurrentPostJoinWaitingAuthority();
}

base::Error registryPostJoinWaitingTransition::runCurrentTransition(
    const base::Context& ctx, const std::function<base::Error()>& body) {
  if (!authority_) return ErrChannelUnavailable;
  std::lock_guard g(probeMu_);
  return authority_->RunCurrentPostJoinWaitingTransition(ctx, body);
}

base::Result<StopAuthorityWatcher> watchPostJoinWaitingAuthority(
    const base::Context& ctx, std::shared_ptr<PostJoinWaitingTransition> transition,
    std::function<void()> onLost, base::TimerService& timers) {
  if (!transition || !onLost || ctx.Done() || transition->requireCurrent())
    return base::Fail(ErrChannelUnavailable);
  auto watcher =
      std::make_shared<AuthorityWatcher>(std::move(transition), std::move(onLost), timers);
  {
    std::lock_guard g(watcher->mu);
    watcher->armLocked();
    std::weak_ptr<AuthorityWatcher> weak = watcher;
    // On a worker: the loss closes the connection.
    watcher->hook = ctx.OnEndOnWorkers([weak] {
      if (auto w = weak.lock()) w->tick(true);
    });
  }
  return StopAuthorityWatcher([watcher] { watcher->stop(); });
}

base::Result<WaitingEndpoint> newWaitingEndpointWithAuthorityAndProduct(
    std::shared_ptr<cspcarrier::Conn> connection,
    std::unique_ptr<cspcarrier::BufferedReader> reader, base::WallTime routeExpiry,
    std::shared_ptr<PostJoinWaitingTransition> transition,
    const cspproductadmission::Admission* admission, const base::crypto::Digest32& completion,
    const std::array<std::uint8_t, 32>& registryKey, base::WallClock& clock) {
  // WallTime holds no monotonic reading: the expiry is a plain instant.
  if (!connection || !reader || !transition || routeExpiry.IsZero() || !(routeExpiry > clock.Now()))
    return base::Fail(Refuse(connection));
  if (transition->requireCurrent()) return base::Fail(Refuse(connection));
  const bool inForce = InForce(admission);
  if (inForce && (base::crypto::IsAllZero(completion) || base::crypto::IsAllZero(registryKey)))
    return base::Fail(Refuse(connection));
  auto state = std::make_shared<waitingEndpointState>();
  state->connection = std::move(connection);
  state->reader = std::move(reader);
  state->routeExpiresAt = routeExpiry;
  state->authority = std::move(transition);
  if (inForce) state->admission = *admission;
  state->completionID = completion;
  state->registryKey = registryKey;
  state->clock = &clock;
  return WaitingEndpoint(std::move(state));
}

base::Result<WaitingEndpoint> newWaitingEndpointWithProductAdmission(
    std::shared_ptr<cspcarrier::Conn> connection,
    std::unique_ptr<cspcarrier::BufferedReader> reader, base::WallTime routeExpiry,
    std::shared_ptr<PostJoinWaitingAuthority> authority,
    const cspproductadmission::Admission* admission, const base::crypto::Digest32& completion,
    const std::array<std::uint8_t, 32>& registryKey, base::WallClock& clock) {
  if (!authority) return base::Fail(Refuse(connection));
  return newWaitingEndpointWithAuthorityAndProduct(
      std::move(connection), std::move(reader), routeExpiry,
      std::make_shared<registryPostJoinWaitingTransition>(std::move(authority)), admission,
      completion, registryKey, clock);
}

base::Result<std::unique_ptr<cspcarrier::Conn>> WaitingEndpoint::AwaitPaired(
    const base::Context& ctx) {
  if (!state_ || ctx.Done()) return base::Fail(ErrChannelUnavailable);
  waitingEndpointState& s = *state_;

  std::shared_ptr<cspcarrier::Conn> connection;
  cspcarrier::BufferedReader* reader = nullptr;
  base::WallTime routeExpiry;
  std::shared_ptr<PostJoinWaitingTransition> transition;
  std::optional<cspproductadmission::Admission> admission;
  base::crypto::Digest32 completion{};
  std::array<std::uint8_t, 32> registryKey{};
  base::WallClock* clock = nullptr;
  {
    std::lock_guard g(s.mu);
    if (s.closed || s.claimed || !s.connection || !s.reader || s.routeExpiresAt.IsZero() ||
        !s.authority || !s.clock)
      return base::Fail(ErrChannelUnavailable);
    s.claimed = true;
    connection = s.connection;
    reader = s.reader.get();
    routeExpiry = s.routeExpiresAt;
    transition = s.authority;
    admission = s.admission;
    completion = s.completionID;
    registryKey = s.registryKey;
    clock = s.clock;
  }
  struct Wiper {
    base::crypto::Digest32& c;
    std::array<std::uint8_t, 32>& k;
    ~Wiper() {
      base::Wipe(base::MutableByteView(c));
      base::Wipe(base::MutableByteView(k));
    }
  } wiper{completion, registryKey};

  // Every failure from here on closes the connection and the endpoint.
  auto fail = [&]() -> base::Result<std::unique_ptr<cspcarrier::Conn>> {
    connection->Close();
    std::unique_ptr<cspcarrier::BufferedReader> dropped;
    {
      std::lock_guard g(s.mu);
      s.connection.reset();
      dropped = std::move(s.reader);
      s.authority.reset();
      s.closed = true;
    }
    return base::Fail(ErrChannelUnavailable);
  };

  // The wait ends at the route expiry, or at the context's deadline when
  // that comes first. Connection deadlines run on the continuous clock.
  auto left = routeExpiry.Since(clock->Now());
  if (!left || left->count() <= 0) return fail();
  base::ContinuousTime deadline = base::SystemContinuousClock().Now() + *left;
  if (auto ctxDeadline = ctx.Deadline(); ctxDeadline && *ctxDeadline < deadline)
    deadline = *ctxDeadline;
  if (connection->SetDeadline(deadline)) return fail();

  base::ContextCallback hook = ctx.OnEndOnWorkers([connection] { connection->Close(); });
  auto stopWatcher =
      watchPostJoinWaitingAuthority(ctx, transition, [connection] { connection->Close(); });
  if (!stopWatcher) {
    hook.Detach();
    return fail();
  }

  auto current = [&]() -> base::Error {
    if (ctx.Done() || !(routeExpiry > clock->Now())) return ErrChannelUnavailable;
    return transition->requireCurrent();
  };
  ValidityCheck lineCheck = current;
  const bool inForce = admission.has_value();
  auto line =
      readBoundedLine(reader, inForce ? kMaxBoundAcknowledgementLine : kPlainPairedLine, lineCheck);
  bool accepted = false;
  if (line) {
    accepted = inForce ? !admission->VerifyBoundRelayAcknowledgement(
                             base::AsString(*line), kRelayProduct, completion, registryKey)
                       : base::AsString(*line) == "OK\n";
    base::Wipe(*line);
  }
  (*stopWatcher)();
  if (!accepted) {
    hook.Detach();
    return fail();
  }
  // A context that cannot end registered nothing, so nothing ran.
  if (ctx.CanEnd() && !hook.Detach()) return fail();
  if (current()) return fail();
  if (connection->SetDeadline(std::nullopt)) return fail();

  std::unique_ptr<Stream> stream;
  base::Error transitioned = transition->runCurrentTransition(ctx, [&]() -> base::Error {
    std::lock_guard g(s.mu);
    if (s.closed || s.connection != connection || s.reader.get() != reader ||
        s.authority != transition)
      return ErrWaitingEndpointChanged;
    std::unique_ptr<cspcarrier::BufferedReader> handed = std::move(s.reader);
    s.connection.reset();
    s.authority.reset();
    s.closed = true;
    stream = newStream(std::make_unique<cspcarrier::SharedConn>(connection), std::move(handed));
    return base::Error();
  });
  if (!transitioned && stream) return std::unique_ptr<cspcarrier::Conn>(std::move(stream));
  if (stream) stream->Close();
  return fail();
}

base::Error WaitingEndpoint::Close() {
  if (!state_) return base::Error();
  waitingEndpointState& s = *state_;
  std::lock_guard g(s.mu);
  if (s.closed) return base::Error();
  // A waiting AwaitPaired still reads through the reader: it drops it
  // itself once the read has failed.
  const bool waiting = s.claimed;
  s.claimed = true;
  s.closed = true;
  std::shared_ptr<cspcarrier::Conn> connection = std::move(s.connection);
  if (!waiting) s.reader.reset();
  s.authority.reset();
  return connection ? connection->Close() : base::Error();
}

}  // namespace csprelay
