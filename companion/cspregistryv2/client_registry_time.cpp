#include "companion/cspregistryv2/client_registry_time.h"

#include <array>
#include <limits>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/ct.h"
#include "companion/cspregistryv2/client_authority.h"
#include "companion/cspregistryv2/client_exchange.h"
#include "companion/cspregistryv2/time_reference_error.h"

namespace cspregistryv2 {
namespace {

constexpr std::int64_t kNanosPerMilli = 1000000;
constexpr std::int64_t kMaxNS = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kWindowNS = std::chrono::nanoseconds(kTimeWindow).count();

// The window of one acquisition; its check serves the exchange, the watchdog
// and the acquisition, under its own lock. The first failure is final.
class timeWindow {
 public:
  timeWindow(std::shared_ptr<const Client> client, std::int64_t sent, base::WallTime wallStart,
             cspidentity::RegistryTrustBundle bundle)
      : client_(std::move(client)),
        sent_(sent),
        deadline_(sent + kWindowNS),
        highWater_(sent),
        wallStart_(wallStart),
        bundle_(std::move(bundle)) {}

  void bind(base::Context ctx) { bounded_ = std::move(ctx); }

  base::Error check() {
    std::lock_guard lock(mu_);
    if (failure_) return failure_;
    auto now = client_->continuousNow();
    if (!now) return failure_ = newTimeReferenceError(kTimeKindLocalClock);
    if (*now < highWater_ || *now > deadline_ || bounded_.Done())
      return failure_ = newTimeReferenceError(kTimeKindFreshness);
    highWater_ = *now;
    auto wallNow = wallStart_.Add(std::chrono::milliseconds((*now - sent_) / kNanosPerMilli));
    if (!wallNow || client_->requireCurrentBundle(*wallNow, bundle_))
      return failure_ = newTimeReferenceError(kTimeKindAuthority);
    return {};
  }

  // What is left of the window; zero when past or unreadable.
  base::Duration remaining() const {
    auto now = client_->continuousNow();
    if (!now || *now >= deadline_) return base::Duration::zero();
    return std::chrono::duration_cast<base::Duration>(std::chrono::nanoseconds(deadline_ - *now));
  }

 private:
  std::mutex mu_;
  const std::shared_ptr<const Client> client_;
  const std::int64_t sent_;
  const std::int64_t deadline_;
  std::int64_t highWater_;
  base::Error failure_;
  const base::WallTime wallStart_;
  const heldRegistryBundle bundle_;  // form and encoding made once for every check
  base::Context bounded_;
};

}  // namespace

base::Error Client::ensureRegistryTime(const base::Context& ctx) {
  if (auto held = registryTimeReference(); held && held->bounds()) return {};
  return synchronizeRegistryTime(ctx);
}

base::Error Client::synchronizeRegistryTime(const base::Context& ctx) {
  std::lock_guard sync(timeSyncMu_);

  std::function<base::WallTime()> wall = parts_.wallClock;
  if (auto held = registryTimeReference()) {
    // Kept as designed: once the held reference is older than 24 h (or
    // invalid), this client never synchronises again; its owner builds a
    // new client. No exchange is made.
    auto sample = held->sampleBounds(kTimeResyncMaxAge);
    if (!sample) return newTimeReferenceError(kTimeKindFreshness);
    const base::WallTime upper = sample->wall().upper;
    wall = [upper] { return upper; };
  }

  DialFunc dial = parts_.dial;
  if (parts_.bootstrapDialer) {
    // A copy with the time query's TLS clock; the client's own dialer keeps
    // its clock.
    auto copy = std::make_shared<fixedRegistryEndpointDialer>(*parts_.bootstrapDialer);
    copy->SetTLSNow([weak = weak_from_this()] {
      auto self = weak.lock();
      return self ? self->bootstrapTimeQueryTLSNow() : base::WallTime();
    });
    dial = [copy](const base::Context& c, const CheckFunc& check) {
      return copy->DialContext(c, check);
    };
  }

  ClientParts temp;
  temp.trust = parts_.trust;
  temp.dial = std::move(dial);
  temp.transport = parts_.transport;
  temp.random = parts_.random;
  temp.wallClock = std::move(wall);
  temp.continuous = parts_.continuous;
  temp.authority = parts_.authority;
  if (!temp.trust || !temp.dial || !temp.random || !temp.wallClock || !temp.continuous)
    return ErrClientConfiguration;
  auto reference = Client::New(std::move(temp))->bootstrapTime(ctx);
  if (!reference) return reference.error();
  installRegistryTime(*reference);
  return {};
}

base::Result<std::shared_ptr<const authenticatedTime>> Client::bootstrapTime(
    const base::Context& ctx) const {
  std::shared_ptr<const Client> self = weak_from_this().lock();
  if (!self || !parts_.continuous || !parts_.random) return base::Fail(ErrTimeBootstrapUnavailable);

  const base::WallTime wallStart = deviceWallNow();
  auto sent = continuousNow();
  if (!sent || *sent < 0) return base::Fail(newTimeReferenceError(kTimeKindLocalClock));

  auto bundle = loadCurrentBundle(wallStart);
  if (!bundle) return base::Fail(newTimeReferenceError(kTimeKindAuthority));
  auto key = preferredTrustKey(*bundle);
  if (!key) return base::Fail(newTimeReferenceError(kTimeKindAuthority));

  base::SecretBytes nonce(32);
  parts_.random->Fill(base::MutableByteView(nonce.data(), nonce.size()));
  if (base::crypto::IsAllZero(nonce.view())) return base::Fail(ErrTimeNonceUnavailable);
  auto request = timeReferenceRequest(bundle->Audience, nonce.view());
  if (!request) return base::Fail(ErrTimeRequestUnavailable);
  auto encodedOrError = EncodeRequest(*request);
  if (!encodedOrError) return base::Fail(ErrTimeRequestUnavailable);
  base::SecretBytes encoded{base::ByteView(*encodedOrError)};
  base::Wipe(*encodedOrError);

  if (*sent > kMaxNS - kWindowNS) return base::Fail(ErrContinuousRange);

  auto window = std::make_shared<timeWindow>(self, *sent, wallStart, *bundle);
  auto bounded = base::WithCancel(ctx);
  window->bind(bounded.ctx);
  // The watchdog is timed on the clock's timer service and checks on a worker
  // (the check asks the trust store), never a thread of its own; it stops
  // (and is waited for) before this returns.
  auto stopWatchdog = startPeriodicCheck(
      parts_.continuous->Timers(), bounded.ctx, [window] { return window->check(); },
      bounded.cancel);
  struct stopper {
    std::function<void()>& stop;
    ~stopper() { stop(); }
  } stopOnReturn{stopWatchdog};

  CheckFunc guard = [window] { return window->check(); };
  auto exchanged = exchangeWithWriteCheck(
      *this, bounded.ctx, encoded.view(), guard, [window] { return window->remaining(); }, {},
      guard);

  // The exchange's reads end at the caller's deadline too, so a read that
  // timed out at that deadline may return before the context's own end is
  // seen: that is the caller's end, not the network's.
  const std::optional<base::ContinuousTime> callerDeadline = ctx.Deadline();
  if (ctx.Done() ||
      (!exchanged && callerDeadline && base::SystemContinuousClock().Now() >= *callerDeadline))
    return base::Fail(newTimeReferenceError(kTimeKindCancelled));
  if (base::Error err = window->check()) return base::Fail(err);
  if (!exchanged) {
    if (base::Is(exchanged.error(), ErrResponseStructure))
      return base::Fail(newTimeReferenceError(kTimeKindResponse));
    return base::Fail(timeReferenceNetworkFailure(exchanged.error()));
  }

  timeReferenceAttempt attempt(*request, base::ToBytes(key->KeyID.view()),
                               base::ToBytes(key->PublicKey.view()), parts_.continuous, *sent);
  auto reference = attempt.accept(exchanged->body, exchanged->signature);
  if (!reference) return base::Fail(newTimeReferenceError(kTimeKindResponse));
  auto bounds = (*reference)->bounds();
  if (!bounds) return base::Fail(newTimeReferenceError(kTimeKindFreshness));
  if (requireCurrentBundle(bounds->lower, *bundle) || requireCurrentBundle(bounds->upper, *bundle))
    return base::Fail(newTimeReferenceError(kTimeKindAuthority));
  return *reference;
}

base::WallTime Client::bootstrapTimeQueryTLSNow() const {
  if (!parts_.trust) return {};
  base::WallTime t;
  if (auto held = registryTimeReference()) {
    auto sample = held->sampleBounds(kTimeResyncMaxAge);
    if (!sample) return {};
    t = sample->wall().upper;
  } else {
    t = deviceWallNow();
  }
  if (t.IsZero()) return {};
  auto loaded = parts_.trust->Load(t);
  if (!loaded || !loaded->has_value()) return {};
  return t;
}

base::Result<std::shared_ptr<const authenticatedTime>> Client::boundResponseTime(
    std::shared_ptr<const authenticatedTime> reference, std::int64_t captured,
    const ServiceResponseBody& body) const {
  auto now = continuousNow();
  if (!now || *now < captured ||
      *now - captured > std::chrono::nanoseconds(kResponseNarrowingLimit).count())
    return base::Fail(ErrResponseTimeFreshness);
  if (!reference) return base::Fail(ErrTimeReferenceUnavailable);
  auto sample = reference->sampleBounds(kTimeBoundsMaxAge);
  if (!sample) return base::Fail(sample.error());
  if (body.IssuedAtMS > static_cast<std::uint64_t>(kMaxNS / kNanosPerMilli))
    return base::Fail(ErrResponseTimeContradicts);
  const std::int64_t issued = static_cast<std::int64_t>(body.IssuedAtMS) * kNanosPerMilli;
  if (issued > sample->upperNS) return base::Fail(ErrResponseTimeContradicts);
  // IssuedAtMS names the millisecond the registry signed in, not its instant:
  // the registry's time then may lie up to a millisecond past it, so a later
  // answer issued in the next millisecond is no contradiction however soon
  // it comes.
  const std::int64_t latest =
      issued + (kNanosPerMilli - 1) + (sample->now - captured);  // each term bounded above
  if (latest < sample->lowerNS) return reference;
  const std::int64_t lower = std::max(issued, sample->lowerNS);
  const std::int64_t upper = std::min(latest, sample->upperNS);
  return std::shared_ptr<const authenticatedTime>(
      std::make_shared<authenticatedTime>(parts_.continuous, sample->now, lower, upper - lower));
}

std::shared_ptr<const authenticatedTime> authenticatedResponseTime(preparedRequest& prepared) {
  std::lock_guard lock(prepared.executeMu);
  return prepared.responseTime;
}

base::Result<cspconnectioninfo::VerifiedSecurityNodeTrust> verifyNodeForResponse(
    base::ByteView statement, preparedRequest& prepared,
    const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust) {
  if (auto reference = authenticatedResponseTime(prepared)) {
    auto bounds = reference->bounds();
    if (!bounds) return base::Fail(bounds.error());
    auto node =
        cspconnectioninfo::VerifySecurityNodeForBootstrapAt(statement, bounds->lower, trust);
    if (!node) return node;
    if (node->RequireCurrentAt(bounds->upper)) return base::Fail(ErrNodeExpiresWithinUncertainty);
    return node;
  }
  base::WallTime now = prepared.owner ? prepared.owner->wallNow() : base::WallTime();
  return cspconnectioninfo::VerifySecurityNodeForBootstrapAt(statement, now, trust);
}

}  // namespace cspregistryv2
