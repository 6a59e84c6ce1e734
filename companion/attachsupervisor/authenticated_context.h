// The boot's registry of authenticated request contexts: one lease per
// context that the pinned-curl access authenticates, bounding how many exist
// at once (128 per boot, 24 per attachment) and tying each to the attachment
// and boot that approved it.
//
// A lease is live from acquire until the first of its own Release, a
// CloseAttachment of its attachment or a CloseAll of its registry. Lease
// numbers count up from 1 and are never reused within a registry, not even
// after CloseAll. A lease keeps a reference to the registry that issued it
// and releases into that one only, so a lease of an earlier boot released
// after a restart touches nothing of the new boot's registry. Its holder
// releases it exactly once; further calls do nothing. The holders of leases
// removed by a close are not told; their later Release finds nothing.
//
// Concurrency: one mutex over the maps and the counter, held only for their
// updates; it is inner to the supervisor lock and never held across a call
// out.
//
// Usage sketch:
//
//   auto registry = newAuthenticatedContextRegistry(boot);
//   auto lease = registry->acquire(attachment, boot);   // on each request
//   if (!lease) return lease.error();
//   ...
//   (*lease)->Release();                                // context invalidated
//   registry->CloseAttachment(attachment);              // detach, revoke, end
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/error.h"
#include "companion/attachsupervisor/ids.h"

namespace attachsupervisor {

inline const base::FixedError ErrAuthenticatedContext{"authenticated request context rejected"};
inline const base::FixedError ErrAuthenticatedContextOwner{
    "authenticated request context owner unavailable"};
inline const base::FixedError ErrAuthenticatedContextLimit{
    "authenticated request context limit reached"};

inline constexpr std::size_t kMaxAuthenticatedContexts = 128;
inline constexpr int kMaxAuthenticatedContextsPerAttachment = 24;

class AuthenticatedContextRegistry;

class AuthenticatedContextLease {
 public:
  AuthenticatedContextLease(std::shared_ptr<AuthenticatedContextRegistry> registry,
                            BootGeneration boot, std::uint64_t id)
      : registry_(std::move(registry)), boot_(boot), id_(id) {}
  AuthenticatedContextLease(const AuthenticatedContextLease&) = delete;
  AuthenticatedContextLease& operator=(const AuthenticatedContextLease&) = delete;

  // Gives the lease back to its registry; effective the first time only.
  void Release();

  const BootGeneration& Boot() const { return boot_; }
  std::uint64_t ID() const { return id_; }

 private:
  const std::shared_ptr<AuthenticatedContextRegistry> registry_;
  const BootGeneration boot_;
  const std::uint64_t id_;
  std::once_flag once_;
};

class AuthenticatedContextRegistry
    : public std::enable_shared_from_this<AuthenticatedContextRegistry> {
 public:
  explicit AuthenticatedContextRegistry(BootGeneration boot) : boot_(boot) {}
  AuthenticatedContextRegistry(const AuthenticatedContextRegistry&) = delete;
  AuthenticatedContextRegistry& operator=(const AuthenticatedContextRegistry&) = delete;

  const BootGeneration& boot() const { return boot_; }

  // A new lease with the next number for `attachment`. Errors:
  // ErrAuthenticatedContext for a zero attachment or boot, or a registry
  // not owned by a shared pointer (made otherwise than by
  // newAuthenticatedContextRegistry);
  // ErrAuthenticatedContextLimit when `boot` is not this registry's, 128
  // leases are live, the attachment holds 24, or the numbers are used up.
  base::Result<std::shared_ptr<AuthenticatedContextLease>> acquire(const AttachmentID& attachment,
                                                                   const BootGeneration& boot);

  // Removes lease `id` when it is live and `boot` is this registry's;
  // otherwise (number 0 too) does nothing.
  void release(std::uint64_t id, const BootGeneration& boot);

  // Removes every lease of the attachment (a zero identifier: nothing).
  void CloseAttachment(const AttachmentID& attachment);

  // Removes every lease; the numbering goes on where it was.
  void CloseAll();

  // The number of live leases.
  std::size_t waitingInventory() const;

  // For producer retirement, which only tries the mutex.
  std::mutex& mu() const { return mu_; }
  bool holdsAttachmentLocked(const AttachmentID& attachment) const {
    return perOwner_.contains(attachment);
  }
  void forgetAttachmentLocked(const AttachmentID& attachment) { perOwner_.erase(attachment); }

 private:
  friend class AuthenticatedContextRegistryTestPeer;

  const BootGeneration boot_;
  mutable std::mutex mu_;
  std::uint64_t next_ = 0;  // the last number handed out
  std::unordered_map<std::uint64_t, AttachmentID> leases_;
  std::unordered_map<AttachmentID, int, IDHash> perOwner_;  // no entry at zero
};

// An empty registry for `boot`, its numbering at 0.
std::shared_ptr<AuthenticatedContextRegistry> newAuthenticatedContextRegistry(BootGeneration boot);

}  // namespace attachsupervisor
