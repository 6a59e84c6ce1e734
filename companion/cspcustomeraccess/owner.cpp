#include "companion/cspcustomeraccess/owner.h"

#include <algorithm>
#include <utility>

#include "base/ct.h"
#include "base/sync.h"

namespace cspcustomeraccess {
namespace {

// The time left of `lease` at the continuous reading `t`; zero when over.
base::Duration remainingAt(const VerifiedLease& lease, base::Duration t) {
  if (!lease.source() || t < lease.anchor() || lease.duration() <= base::Duration::zero())
    return base::Duration::zero();
  return std::max(lease.duration() - (t - lease.anchor()), base::Duration::zero());
}

bool narrower(const rightsClaims& next, const rightsClaims& prev) {
  return next.Bitrate < prev.Bitrate || (prev.Files && !next.Files) || (prev.Agent && !next.Agent);
}

}  // namespace

// One watched context: a chain of timers whose callbacks only post the check
// to the workers. `mu` guards the timer and the two flags; it is never held
// while the owner's lock is taken.
struct Owner::watcher {
  std::shared_ptr<Owner> owner;
  Kind kind = Kind::General;
  std::uint64_t id = 0;  // the scope, for session and agent contexts
  base::Context child;
  base::CancelFunc cancel;
  // One check: the longest wait before the next, or the error to stop with.
  std::function<base::Result<base::Duration>()> check;
  base::ContextCallback onEnd;
  base::Signal finished;

  std::mutex mu;
  base::Timer timer;     // guarded by mu
  bool ended = false;    // guarded by mu: the child's end was seen
  bool stopped = false;  // guarded by mu: finishing has begun
};

Owner::Owner(VerifiedLease lease, LocalAccessReader local, OwnerServices services)
    : verifier_(lease.source()),
      lease_(std::move(lease)),
      local_(std::move(local)),
      done_(base::WithCancel(base::Context::Background())),
      timers_(services.timers ? *services.timers : base::SharedTimers()),
      workers_(services.workers ? *services.workers : base::SharedWorkers()) {}

Owner::~Owner() { done_.cancel(ErrLeaseEnded); }

void PrintTo(const Owner& o, std::ostream* os) { *os << o.String(); }
void PrintTo(const Snapshot& s, std::ostream* os) { *os << s.String(); }

base::Result<std::shared_ptr<Owner>> NewOwner(const VerifiedLease& lease, LocalSession session,
                                              LocalAccessReader reader, OwnerServices services) {
  if (!lease.source() || !session.Valid()) return base::Fail(ErrProofRejected);
  auto now = lease.source()->now();
  if (!now) return base::Fail(now.error());
  if (remainingAt(lease, *now) == base::Duration::zero()) return base::Fail(ErrLeaseEnded);
  if (auto err = lease.source()->claimOwner(lease.SHA256())) return base::Fail(err);
  return std::shared_ptr<Owner>(
      new Owner(lease, BoundReader(std::move(session), std::move(reader)), services));
}

base::Result<std::shared_ptr<Owner>> NewInstallationOwner(const VerifiedInstallationLease& lease,
                                                          LocalSession session,
                                                          LocalAccessReader reader,
                                                          OwnerServices services) {
  if (!reader) return base::Fail(ErrProofRejected);
  auto current = reader();
  if (!session.Valid() || !current || !current->Valid() ||
      current->ConnectionLabel != session.ConnectionLabel ||
      current->Policy.Agent != session.Policy.Agent ||
      current->ConnectionReceipt != session.ConnectionReceipt)
    return base::Fail(ErrLocalPolicyUnavailable);
  auto handed = AddHandoverMedia(session.Policy, current->Policy.Media);
  if (!handed || !(*handed == current->Policy)) return base::Fail(ErrLocalPolicyUnavailable);
  auto converted = ownerLease(lease);
  if (!converted) return base::Fail(converted.error());
  return NewOwner(*converted, std::move(session), std::move(reader), services);
}

base::Error Owner::RenewInstallation(const VerifiedInstallationLease& lease) {
  auto converted = ownerLease(lease);
  if (!converted) return converted.error();
  return Renew(*converted);
}

base::Result<base::Duration> Owner::remainingLocked() {
  if (!verifier_ || !local_) endLocked(ErrProofRejected);
  if (ended_) return base::Fail(ended_);
  auto now = verifier_->now();
  if (!now) {
    endLocked(ErrClockUnavailable);
    return base::Fail(ErrClockUnavailable);
  }
  auto left = remainingAt(lease_, *now);
  if (left == base::Duration::zero()) {
    endLocked(ErrLeaseEnded);
    return base::Fail(ErrLeaseEnded);
  }
  return left;
}

void Owner::endLocked(const base::Error& cause) {
  if (ended_) return;
  ended_ = cause;
  cancelAgentsLocked();
  cancelSessionsLocked(cause);
  done_.cancel(cause);
}

void Owner::cancelAgentsLocked() {
  ++agentGeneration_;
  for (auto& [id, cancel] : agents_) cancel();
}

void Owner::cancelSessionsLocked(const base::Error& cause) {
  for (auto& [id, cancel] : sessions_) cancel(cause);
}

void Owner::removeScope(Kind kind, std::uint64_t id) {
  std::lock_guard lock(mu_);
  if (kind == Kind::Agent) agents_.erase(id);
  if (kind == Kind::Session) sessions_.erase(id);
}

base::Error Owner::Renew(const VerifiedLease& next) {
  std::lock_guard lock(mu_);
  if (auto left = remainingLocked(); !left) return left.error();
  const VerifiedLease& cur = lease_;
  if (next.source().get() != verifier_.get() || next.leaseID() != cur.leaseID() ||
      next.generation() != cur.generation() || next.Sequence() < cur.Sequence() ||
      next.policyRevision() < cur.policyRevision() || next.issuedAt() < cur.issuedAt())
    return ErrProofRejected;
  if (next.Sequence() == cur.Sequence())
    return base::crypto::ConstantTimeEqual(next.SHA256(), cur.SHA256()) ? base::Error()
                                                                        : ErrProofRejected;
  if (next.policyRevision() == cur.policyRevision() && !(next.rights() == cur.rights()))
    return ErrProofRejected;
  auto now = verifier_->now();
  if (!now) {
    endLocked(ErrClockUnavailable);
    return ErrClockUnavailable;
  }
  if (remainingAt(next, *now) == base::Duration::zero()) return ErrProofRejected;
  const rightsClaims previous = cur.rights();
  lease_ = next;
  if (narrower(lease_.rights(), previous)) {
    if (!sessionRestricted_) sessionRestricted_ = ErrSessionRightsRestricted;
    cancelSessionsLocked(sessionRestricted_);
  }
  if (!lease_.rights().Agent) cancelAgentsLocked();
  return base::Error();
}

void Owner::Close() {
  std::lock_guard lock(mu_);
  endLocked(ErrLeaseEnded);
}

base::Result<Snapshot> Owner::Snapshot() { return snapshot(); }

base::Result<Snapshot> Owner::snapshot() {
  {
    std::lock_guard lock(mu_);
    if (auto left = remainingLocked(); !left) return base::Fail(left.error());
  }
  auto session = local_();
  if (!session) return base::Fail(ErrProofRejected);
  std::lock_guard lock(mu_);
  if (auto left = remainingLocked(); !left) return base::Fail(left.error());
  if (!(session->Policy.Agent && session->Policy.Valid() && lease_.rights().Agent))
    cancelAgentsLocked();
  cspcustomeraccess::Snapshot snap;
  snap.owner_ = shared_from_this();
  snap.revision_ = lease_.policyRevision();
  snap.rights_ = lease_.rights();
  snap.local_ = std::move(*session);
  return snap;
}

bool Snapshot::current() const {
  if (!owner_ || !local_.Valid()) return false;
  auto fresh = owner_->snapshot();
  return fresh && fresh->revision_ == revision_ && fresh->rights_ == rights_ &&
         fresh->local_ == local_;
}

bool Snapshot::AgentAllowed() const { return current() && local_.Policy.Agent && rights_.Agent; }

bool Snapshot::MediaFilesAllowed() const {
  return current() && local_.Policy.Media == "interactive" && rights_.Files;
}

std::uint64_t Snapshot::MaxStreamingBitrateKbps() const {
  if (!current() || local_.Policy.Media == "none") return 0;
  return rights_.Bitrate;
}

base::Result<base::Duration> Owner::sessionCurrent() {
  {
    std::lock_guard lock(mu_);
    auto left = remainingLocked();
    if (!left) return left;
    if (sessionRestricted_) return base::Fail(sessionRestricted_);
  }
  auto session = local_();
  std::lock_guard lock(mu_);
  auto left = remainingLocked();
  if (!left) return left;
  if (sessionRestricted_) return base::Fail(sessionRestricted_);
  if (session && session->Valid()) return left;
  if (!sessionRestricted_) sessionRestricted_ = ErrProofRejected;
  cancelSessionsLocked(sessionRestricted_);
  return base::Fail(ErrProofRejected);
}

base::Error Owner::RequireAgent() {
  {
    std::lock_guard lock(mu_);
    if (auto left = remainingLocked(); !left) return left.error();
  }
  auto session = local_();
  std::lock_guard lock(mu_);
  if (auto left = remainingLocked(); !left) return left.error();
  if (session && session->Valid() && session->Policy.Agent && lease_.rights().Agent)
    return base::Error();
  cancelAgentsLocked();
  return ErrProofRejected;
}

base::Result<OwnedContext> Owner::Context(const base::Context& parent) {
  if (parent.Done()) return base::Fail(ErrProofRejected);
  auto snap = snapshot();
  if (!snap) return base::Fail(snap.error());
  auto w = std::make_shared<watcher>();
  w->kind = Kind::General;
  auto child = base::WithCancel(parent);
  w->child = child.ctx;
  w->cancel = child.cancel;
  child.cancel.Link(done_.ctx);
  w->check = [this, revision = snap->revision_,
              rights = snap->rights_]() -> base::Result<base::Duration> {
    std::lock_guard lock(mu_);
    auto left = remainingLocked();
    if (!left) return left;
    if (lease_.policyRevision() != revision || !(lease_.rights() == rights))
      return base::Fail(base::ErrCanceled);
    return left;
  };
  return handOut(w);
}

base::Result<OwnedContext> Owner::SessionContext(const base::Context& parent) {
  if (parent.Done()) return base::Fail(ErrProofRejected);
  if (auto left = sessionCurrent(); !left) return base::Fail(left.error());
  auto child = base::WithCancel(parent);
  auto w = std::make_shared<watcher>();
  w->kind = Kind::Session;
  w->child = child.ctx;
  w->cancel = child.cancel;
  {
    std::unique_lock lock(mu_);
    auto left = remainingLocked();
    base::Error refused = left ? sessionRestricted_ : left.error();
    if (refused) {
      lock.unlock();
      child.cancel(refused);
      return base::Fail(refused);
    }
    w->id = ++nextScope_;
    sessions_.emplace(w->id, child.cancel);
  }
  w->check = [this] { return sessionCurrent(); };
  return handOut(w);
}

base::Result<OwnedContext> Owner::AgentContext(const base::Context& parent) {
  if (parent.Done()) return base::Fail(ErrProofRejected);
  std::uint64_t generation;
  {
    std::lock_guard lock(mu_);
    generation = agentGeneration_;
  }
  if (RequireAgent()) return base::Fail(ErrProofRejected);
  auto child = base::WithCancel(parent);
  auto w = std::make_shared<watcher>();
  w->kind = Kind::Agent;
  w->child = child.ctx;
  w->cancel = child.cancel;
  {
    std::unique_lock lock(mu_);
    // Refuses a grant withdrawn since RequireAgent looked.
    if (!remainingLocked() || !lease_.rights().Agent || agentGeneration_ != generation) {
      lock.unlock();
      child.cancel();
      return base::Fail(ErrProofRejected);
    }
    w->id = ++nextScope_;
    agents_.emplace(w->id, child.cancel);
  }
  w->check = [this]() -> base::Result<base::Duration> {
    if (auto err = RequireAgent()) return base::Fail(err);
    std::lock_guard lock(mu_);
    return remainingLocked();
  };
  return handOut(w);
}

OwnedContext Owner::handOut(const std::shared_ptr<watcher>& w) {
  w->owner = shared_from_this();
  startWatcher(w);
  return {w->child, [w] {
            if (w->kind == Kind::Session) {
              w->cancel(base::ErrCanceled);
            } else {
              w->cancel();
            }
            w->finished.Wait(base::Context::Background());
          }};
}

void Owner::startWatcher(const std::shared_ptr<watcher>& w) {
  // The child's end stops the pending timer and finishes at once; a check in
  // progress sees the end itself.
  w->onEnd = w->child.OnEnd([w] {
    base::Timer pending;
    {
      std::lock_guard lock(w->mu);
      w->ended = true;
      pending = w->timer;
    }
    if (pending.Stop()) w->owner->workers_.Post([w] { watchFinish(w, base::Error()); });
  });
  workers_.Post([w] { watchRound(w); });
}

void Owner::watchRound(const std::shared_ptr<watcher>& w) {
  if (w->child.Done()) return watchFinish(w, base::Error());
  auto wait = w->check();
  if (!wait) return watchFinish(w, wait.error());
  {
    std::lock_guard lock(w->mu);
    if (!w->ended && !w->stopped) {
      base::WorkerPool& workers = w->owner->workers_;
      w->timer = w->owner->timers_.After(std::min(*wait, kOwnerWatchInterval),
                                         [w, &workers] { workers.Post([w] { watchRound(w); }); });
      return;
    }
  }
  watchFinish(w, base::Error());
}

void Owner::watchFinish(const std::shared_ptr<watcher>& w, const base::Error& cause) {
  {
    std::lock_guard lock(w->mu);
    if (w->stopped) return;
    w->stopped = true;
    w->timer.Stop();
  }
  if (w->kind == Kind::Session && cause) {
    w->cancel(cause);
  } else {
    w->cancel();
  }
  w->onEnd.Detach();
  w->owner->removeScope(w->kind, w->id);
  w->finished.Notify();
}

}  // namespace cspcustomeraccess
