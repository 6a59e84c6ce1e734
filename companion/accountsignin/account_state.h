// The account generation: the single owner of the signed-in identity.
//
// Every sign-in, restore and close raises the generation (and empties the
// identity); commit binds an identity to the generation a sign-in or refresh
// began under. An account operation takes a snapshot (generation and
// identity) before it goes to the network and tests it with current()
// afterwards, so nothing learned for one account is applied after a sign-out,
// a new sign-in or a restore.
//
//   accountSnapshot snap = owner.snapshot();
//   ... network ...
//   if (!owner.current(snap.generation, snap.identity)) return ErrContextChanged;
//
// Each operation takes the owner lock (an accountMutex) for its whole run; the
// caller's save step and sign-out action run under it and must not take it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "companion/accountsignin/account_clock.h"
#include "companion/accountsignin/errors.h"

namespace accountsignin {

struct accountIdentity {
  std::string issuer;
  std::string subject;
  std::string thumbprint;
  // No account bound.
  bool empty() const { return issuer.empty() && subject.empty() && thumbprint.empty(); }
  friend bool operator==(const accountIdentity&, const accountIdentity&) = default;
};

struct accountSnapshot {
  std::uint64_t generation = 0;
  accountIdentity identity;
};

class accountGeneration {
 public:
  // Binds the identity to generation `expected` and runs `save` under the
  // lock. ErrContextChanged (save not run) unless expected is the current,
  // non-zero generation, save is present, every text is non-empty and no other
  // identity is bound in it; ErrServiceUnavailable when save fails (its cause
  // is not passed on).
  base::Error commit(std::uint64_t expected, const accountIdentity& identity,
                     const std::function<base::Error()>& save);
  // Whether the snapshot (a non-empty identity) is the owner's.
  bool current(std::uint64_t generation, const accountIdentity& identity);
  // Ends the current generation and runs `action` under the lock. With a
  // snapshot that is not current: ErrContextChanged, nothing changed. Without
  // an action: ErrServiceUnavailable after the generation has been raised.
  base::Error logoutCurrent(const std::optional<accountSnapshot>& snapshot,
                            const std::function<base::Error()>& action);
  // Raises the generation and empties the identity (start of a sign-in or a
  // restore, close); returns the new generation.
  std::uint64_t advance();
  accountSnapshot snapshot();

  // The same steps for a caller that already holds mu().
  base::Error commitLocked(std::uint64_t expected, const accountIdentity& identity,
                           const std::function<base::Error()>& save);
  std::uint64_t advanceLocked();
  accountSnapshot snapshotLocked() const { return accountSnapshot{generation_, identity_}; }

  // The owner lock, for the client's operations that run under it.
  accountMutex& mu() { return mu_; }

 private:
  accountMutex mu_;
  std::uint64_t generation_ = 0;  // guarded by mu_
  accountIdentity identity_;      // guarded by mu_
};

}  // namespace accountsignin
