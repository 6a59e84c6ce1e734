// The boot's application handle registry: each ChannelKey handed to the
// application layer maps to the attachment, channel, boot, slot and slot
// generation it was issued for. Every use re-derives the binding from the
// live attachment and channel lifecycle state and refuses any drift. It is
// the supervisor's BindingResolver.
//
// Finalization leases hold one binding while a catalog confirmation or a
// phone detach or return finalizes it. Every path that ends bindings runs a
// terminal close in three steps: begin (wait until no finalization lease is
// outstanding on the selected bindings, then mark them closing), the
// caller's state change, then commit (remove them) or abort (unmark).
//
// Binding states: idle; finalizing (leases outstanding); close pending
// (a terminal close waits on it: no new finalization lease is issued, so a
// stream of leases cannot postpone the close); closing (an abort returns it
// to idle, a commit removes it for good).
//
// Locks: the supervisor lock first (the caller's, or taken here shared),
// then this registry's mutex. A terminal close must never wait for leases
// with the supervisor lock held: lease holders take the write side of it on
// their way to Release. So a caller under the supervisor lock marks the
// bindings (markTerminalLocked), and when one is still finalizing it drops
// both locks, waits (waitTerminal), takes them again, unmarks and checks its
// preconditions anew. Lease Release takes only this registry's mutex.
//
// Usage sketch (a caller holding the supervisor lock and this mutex):
//
//   auto marks = handles.markTerminalLocked(handles.selectChannelLocked(channel));
//   if (handles.finalizingLocked(marks)) { /* drop locks, waitTerminal, retry */ }
//   auto closing = handles.beginTerminalCloseLocked(marks);
//   if (changeState()) handles.commitTerminalCloseLocked(closing);
//   else handles.abortTerminalCloseLocked(closing);
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/application_binding.h"
#include "companion/attachsupervisor/channel_lifecycle.h"
#include "companion/attachsupervisor/ids.h"

namespace attachsupervisor {

inline const base::FixedError ErrHandleInstallation{"application handle installation rejected"};
inline const base::FixedError ErrHandleRandomness{"application handle randomness unavailable"};
inline const base::FixedError ErrBoundChannelUnavailable{"bound application channel unavailable"};
inline const base::FixedError ErrHandleCollision{"application handle collision"};
inline const base::FixedError ErrHandleAlreadyInstalled{"application handle already installed"};
inline const base::FixedError ErrHandleResolution{"application handle resolution rejected"};
inline const base::FixedError ErrEffectAcquisition{"application effect acquisition rejected"};
inline const base::FixedError ErrHandleUnavailable{"application handle unavailable"};
inline const base::FixedError ErrHandleBindingChanged{"application handle binding changed"};
inline const base::FixedError ErrAuthorizationExpired{"application authorization expired"};
inline const base::FixedError ErrFinalizationAcquisition{
    "channel finalization acquisition rejected"};
inline const base::FixedError ErrFinalizationAmbiguous{"channel finalization binding ambiguous"};

class CompanionSupervisor;
class ApplicationHandleRegistry;

// One handle's binding; guarded by the registry's mutex.
struct applicationHandleBinding {
  AttachmentID attachment;
  ChannelID channel;
  BootGeneration boot;
  ChannelSlotID slot;
  std::uint64_t generation = 0;
  bool closed = false;
  bool terminalClosing = false;
  std::uint64_t active = 0;           // effect leases outstanding
  std::uint64_t terminal = 0;         // finalization leases outstanding
  std::uint64_t terminalWaiters = 0;  // terminal closes waiting on this binding
};
using BindingPtr = std::shared_ptr<applicationHandleBinding>;

class ChannelFinalizationLease {
 public:
  ChannelFinalizationLease(std::shared_ptr<ApplicationHandleRegistry> registry, BindingPtr entry,
                           BindingSnapshot snapshot)
      : registry_(std::move(registry)), entry_(std::move(entry)), snapshot_(snapshot) {}
  ChannelFinalizationLease(const ChannelFinalizationLease&) = delete;
  ChannelFinalizationLease& operator=(const ChannelFinalizationLease&) = delete;

  // Gives the hold back and wakes terminal closes; the first call only.
  void Release();
  BindingSnapshot Snapshot() const { return snapshot_; }
  // True while this lease, unreleased, still holds a live binding of
  // `registry` naming exactly `target`.
  bool activeFor(const ApplicationHandleRegistry* registry,
                 const MobileDetachFinalizationTarget& target) const;

 private:
  const std::shared_ptr<ApplicationHandleRegistry> registry_;
  const BindingPtr entry_;
  const BindingSnapshot snapshot_;
  std::once_flag once_;
  bool released_ = false;  // guarded by the registry's mutex
};

class ApplicationHandleRegistry : public BindingResolver,
                                  public std::enable_shared_from_this<ApplicationHandleRegistry> {
 public:
  // `supervisor` owns the registry; a registry whose supervisor is gone
  // refuses every operation as its precondition failure.
  explicit ApplicationHandleRegistry(std::weak_ptr<CompanionSupervisor> supervisor)
      : supervisor_(std::move(supervisor)) {}
  ApplicationHandleRegistry(const ApplicationHandleRegistry&) = delete;
  ApplicationHandleRegistry& operator=(const ApplicationHandleRegistry&) = delete;

  // A new handle for a bound channel of a connected attachment of the
  // serving boot. The 32 random bytes are read (from `random`, the system's
  // source when null) before any lock. Errors: ErrHandleInstallation,
  // ErrHandleRandomness, ErrBoundChannelUnavailable, ErrHandleCollision,
  // ErrHandleAlreadyInstalled.
  base::Result<attachsupervisor::ChannelKey> Install(const AttachmentID& attachment,
                                                     const ChannelID& channel,
                                                     base::Reader* random);

  // The handle's current binding. Errors: ErrHandleResolution (zero key or
  // time, ended context: before any lock); ErrHandleUnavailable;
  // ErrHandleBindingChanged; ErrAuthorizationExpired.
  base::Result<BindingSnapshot> ResolveApplicationBinding(const base::Context& ctx,
                                                          const attachsupervisor::ChannelKey& key,
                                                          base::WallTime now) override;
  // The same resolution (ErrEffectAcquisition for the preconditions), and a
  // lease counted on the binding.
  base::Result<std::shared_ptr<BindingEffectLease>> AcquireApplicationEffect(
      const base::Context& ctx, const attachsupervisor::ChannelKey& key,
      base::WallTime now) override;

  // Terminal closes of one handle, a channel's, an attachment's or all
  // handles; each waits for the selected bindings' finalization leases.
  void CloseApplicationBinding(const attachsupervisor::ChannelKey& key) override;
  void CloseChannel(const ChannelID& channel);
  void CloseAttachment(const AttachmentID& attachment);
  void CloseAll();

  // The number of live handles.
  std::size_t waitingInventory() const;

  // A finalization lease on the one idle binding naming exactly this
  // attachment, boot, slot and generation. The caller holds the supervisor
  // lock (shared); the registry mutex is taken here. Errors:
  // ErrFinalizationAcquisition; ErrFinalizationAmbiguous;
  // ErrHandleUnavailable (no candidate); the resolution's errors.
  base::Result<std::shared_ptr<ChannelFinalizationLease>> acquireChannelFinalizationLocked(
      const AttachmentID& attachment, const BootGeneration& boot, const ChannelSlotID& slot,
      std::uint64_t generation, base::WallTime now);

  // ---- Terminal close steps; the caller holds mu() --------------------------------

  std::mutex& mu() const { return mu_; }
  std::vector<BindingPtr> selectChannelLocked(const ChannelID& channel) const;
  std::vector<BindingPtr> selectAttachmentLocked(const AttachmentID& attachment) const;
  std::vector<BindingPtr> selectAllLocked() const;
  // Counts a waiting close on each selected binding that is neither closed
  // nor closing (from now on no finalization lease is issued on it);
  // returns those.
  std::vector<BindingPtr> markTerminalLocked(const std::vector<BindingPtr>& selected);
  // True while one of the marked bindings holds a finalization lease.
  bool finalizingLocked(const std::vector<BindingPtr>& marked) const;
  // Withdraws the marks and wakes waiters (a close that gave up).
  void unmarkTerminalLocked(const std::vector<BindingPtr>& marked);
  // With `lock` held on mu(): waits until none of the marked bindings holds
  // a finalization lease (the mutex is released while waiting).
  void waitTerminalLocked(std::unique_lock<std::mutex>& lock,
                          const std::vector<BindingPtr>& marked);
  // Takes `lock` on mu() and waits as waitTerminalLocked; for a caller that
  // dropped every supervisor lock.
  void waitTerminal(const std::vector<BindingPtr>& marked);
  // Withdraws the marks and sets closing on the bindings still open;
  // returns them.
  std::vector<BindingPtr> beginTerminalCloseLocked(const std::vector<BindingPtr>& marked);
  void commitTerminalCloseLocked(const std::vector<BindingPtr>& closing);
  void abortTerminalCloseLocked(const std::vector<BindingPtr>& closing);

  // Stores a new binding under `key` for a channel the caller has just bound
  // (login adoption, under the supervisor lock held exclusively). Errors:
  // ErrHandleInstallation (zero key or no binding); ErrHandleCollision.
  base::Error installLocked(const attachsupervisor::ChannelKey& key, BindingPtr binding);

  // The binding stored under `key`, or null.
  BindingPtr findLocked(const attachsupervisor::ChannelKey& key) const;
  // Every stored handle with its binding, in no particular order.
  std::vector<std::pair<attachsupervisor::ChannelKey, BindingPtr>> entriesLocked() const {
    return {handles_.begin(), handles_.end()};
  }
  // The resolution rule; the caller holds the supervisor lock and mu().
  base::Result<BindingSnapshot> snapshotLocked(const CompanionSupervisor& supervisor,
                                               const BindingPtr& binding, base::WallTime now) const;

 private:
  friend class ChannelFinalizationLease;
  friend class applicationEffectLease;

  base::Result<BindingSnapshot> resolveLocked(const CompanionSupervisor& supervisor,
                                              const attachsupervisor::ChannelKey& key,
                                              base::WallTime now) const;
  // Begin, then commit at once: a close with no state change of its own.
  void closeSelectionLocked(std::unique_lock<std::mutex>& lock,
                            const std::vector<BindingPtr>& selected);

  const std::weak_ptr<CompanionSupervisor> supervisor_;
  mutable std::mutex mu_;
  std::condition_variable terminalChanged_;
  std::unordered_map<attachsupervisor::ChannelKey, BindingPtr, IDHash> handles_;
};

}  // namespace attachsupervisor
