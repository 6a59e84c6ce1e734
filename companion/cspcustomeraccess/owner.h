// Owner: the holder of the one active runtime lease of a customer session on
// one application channel, and of the rights it currently grants.
//
// Rights are the lease's rights combined with the local person's session
// policy (read through a bound reader, local_session.h):
//
//   local media   AgentAllowed             MediaFilesAllowed  MaxStreamingBitrateKbps
//   "none"        local agent && lease     false              0
//   "view"        local agent && lease     false              lease bitrate
//   "interactive" local agent && lease     lease files        lease bitrate
//
// and every right answers false/0 on a Snapshot that is no longer current
// (the lease's policy revision, rights or the local session changed since).
//
// States. An owner is live from NewOwner until it ends, once, with a cause:
// ErrLeaseEnded (its lifetime ran out, or Close), ErrClockUnavailable (the
// verifier's clock failed). There is no expiry timer: every read of the
// owner's state ends it the moment its lease is over, and every context it
// hands out is watched. Independently the owner may become restricted, once
// and for good (a renewal narrowed the rights: ErrSessionRightsRestricted;
// the bound reader refused the local policy: ErrProofRejected): new session
// contexts are refused and running ones end, while the owner stays live for
// renewals and snapshots.
//
// Contexts. Context, SessionContext and AgentContext derive a child of the
// caller's context and start one watcher for it. A watcher is a chain of
// timer-service timers (every 100 ms at most, sooner when the lease ends
// sooner) whose callbacks only post the check to the workers: the check takes
// the owner's and the verifier's locks and calls the local reader, which
// resolves the channel's binding, so it never runs on the timer thread. The
// cancel function of a session or agent context cancels it and returns once
// its watcher has removed its scope; it blocks, so call it from a task, never
// from a timer or context callback.
//
// Locking: mu_ guards all state. Order: the owner's lock, then the verifier's
// (its now()). The local reader is called with mu_ released. Scope cancel
// functions are called under mu_; base contexts run their end callbacks
// later on the timer thread, so nothing re-enters the owner from inside them.
// Those callbacks must not wait: one that reacts to an owner's context by
// calling the owner (Close, Renew, Snapshot, a cancel function; each takes mu_
// or calls the local reader) posts that call to the workers (worker_pool.h).
//
//   auto owner = NewOwner(lease, session, reader);
//   auto snap = (*owner)->Snapshot();          // the host's start check
//   auto session = (*owner)->SessionContext(channelCtx);
//   ... serve under session->ctx ...
//   (*owner)->Renew(newerLease);               // the renewal hook
//   session->cancel(); (*owner)->Close();
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "base/worker_pool.h"
#include "companion/cspcustomeraccess/installation.h"
#include "companion/cspcustomeraccess/local_session.h"
#include "companion/cspcustomeraccess/verifier.h"

namespace cspcustomeraccess {

inline const base::FixedError ErrSessionRightsRestricted{
    "customer runtime session rights restricted; reconnect required"};

// The longest a watcher waits between two checks.
inline constexpr base::Duration kOwnerWatchInterval = std::chrono::milliseconds(100);

class Owner;

// The rights of an owner at one moment. A value, copied freely.
class Snapshot {
 public:
  Snapshot() = default;

  bool AgentAllowed() const;
  bool MediaFilesAllowed() const;
  std::uint64_t MaxStreamingBitrateKbps() const;

  // A fresh snapshot of the owner succeeds and shows the same revision,
  // rights and local session.
  bool current() const;

  std::uint64_t revision() const { return revision_; }
  const rightsClaims& rights() const { return rights_; }
  const LocalSession& local() const { return local_; }

  std::string String() const { return "customer runtime snapshot [redacted]"; }

 private:
  friend class Owner;
  std::shared_ptr<Owner> owner_;
  std::uint64_t revision_ = 0;
  rightsClaims rights_;
  LocalSession local_;
};
void PrintTo(const Snapshot& s, std::ostream* os);

// A context handed out by an owner and the function that ends it.
struct OwnedContext {
  base::Context ctx;
  std::function<void()> cancel;
};

// Where an owner's watchers run. Null members mean the shared services.
struct OwnerServices {
  base::TimerService* timers = nullptr;
  base::WorkerPool* workers = nullptr;
};

class Owner : public std::enable_shared_from_this<Owner> {
 public:
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner();

  // A newer lease of the same source, lease ID and generation. Sequence,
  // policy revision and issued-at never go back; an equal sequence must be
  // the same document (then nothing changes); at an equal policy revision the
  // rights must not change. Narrower rights restrict the sessions for good;
  // withdrawn agent use cancels every agent context. ErrProofRejected (the
  // current lease stays), or the owner's end cause.
  base::Error Renew(const VerifiedLease& lease);
  // Renew with an installation lease (converted with ownerLease, whose error
  // is returned).
  base::Error RenewInstallation(const VerifiedInstallationLease& lease);

  // Ends the owner with ErrLeaseEnded; harmless when repeated.
  void Close();

  // The current rights. Withdraws running agent work when the local person or
  // the lease no longer allows it. ErrProofRejected when the local reader
  // refuses (nothing ends), or the owner's end cause.
  base::Result<cspcustomeraccess::Snapshot> Snapshot();

  // A child of `parent` that ends when the lease's rights or revision change,
  // the lease ends or the owner ends.
  base::Result<OwnedContext> Context(const base::Context& parent);
  // A child that ends, with the cause, when the owner ends or becomes
  // restricted, or the local reader refuses.
  base::Result<OwnedContext> SessionContext(const base::Context& parent);
  // A child that ends when agent use is withdrawn or the owner ends. Every
  // failure is ErrProofRejected.
  base::Result<OwnedContext> AgentContext(const base::Context& parent);
  // Agent use is allowed now by the local person and the lease.
  base::Error RequireAgent();

  // Ends when the owner ends.
  base::Context Done() const { return done_.ctx; }

  std::string String() const { return "customer runtime owner [redacted]"; }

 private:
  friend base::Result<std::shared_ptr<Owner>> NewOwner(const VerifiedLease&, LocalSession,
                                                       LocalAccessReader, OwnerServices);
  friend class Snapshot;
  friend class OwnerTestPeer;
  struct watcher;
  enum class Kind { General, Session, Agent };

  Owner(VerifiedLease lease, LocalAccessReader local, OwnerServices services);

  base::Result<base::Duration> remainingLocked();
  void endLocked(const base::Error& cause);
  base::Result<base::Duration> sessionCurrent();
  void cancelAgentsLocked();
  void cancelSessionsLocked(const base::Error& cause);
  base::Result<cspcustomeraccess::Snapshot> snapshot();
  void startWatcher(const std::shared_ptr<watcher>& w);
  static void watchRound(const std::shared_ptr<watcher>& w);
  static void watchFinish(const std::shared_ptr<watcher>& w, const base::Error& cause);
  OwnedContext handOut(const std::shared_ptr<watcher>& w);
  void removeScope(Kind kind, std::uint64_t id);

  std::mutex mu_;
  std::shared_ptr<runtimeLifetimeSource> verifier_;  // set once, never changed
  VerifiedLease lease_;                              // guarded by mu_
  LocalAccessReader local_;                          // set once, called without mu_
  base::CancelableContext done_;
  base::Error ended_;                                   // guarded by mu_
  std::map<std::uint64_t, base::CancelFunc> agents_;    // guarded by mu_
  std::map<std::uint64_t, base::CancelFunc> sessions_;  // guarded by mu_
  std::uint64_t agentGeneration_ = 0;                   // guarded by mu_
  std::uint64_t nextScope_ = 0;                         // guarded by mu_
  base::Error sessionRestricted_;                       // guarded by mu_
  base::TimerService& timers_;
  base::WorkerPool& workers_;
};
void PrintTo(const Owner& o, std::ostream* os);

// The owner of a verified lease for a channel admitted with `session`.
// ErrProofRejected (no source, invalid session), the source's clock error,
// ErrLeaseEnded (nothing left of the lease, or an anchor after the clock's
// reading), or the source's claimOwner error (each source yields one owner).
base::Result<std::shared_ptr<Owner>> NewOwner(const VerifiedLease& lease, LocalSession session,
                                              LocalAccessReader reader,
                                              OwnerServices services = {});

// The owner of an installation lease. The reader is required, and its current
// session must fit `session` by the handover rule (else
// ErrLocalPolicyUnavailable); then ownerLease's error, or NewOwner's.
base::Result<std::shared_ptr<Owner>> NewInstallationOwner(const VerifiedInstallationLease& lease,
                                                          LocalSession session,
                                                          LocalAccessReader reader,
                                                          OwnerServices services = {});

}  // namespace cspcustomeraccess
