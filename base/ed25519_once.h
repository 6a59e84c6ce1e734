// Verifying the same signature once within one operation.
//
// One operation (a connection's preparation, say) may meet the same signed
// document several times: the embedded trust is verified by each step that
// loads it, a stored document is verified before and after it is re-bound.
// While an Ed25519VerifiedOnce scope is open on a thread, each signature that
// Ed25519Verify accepts on that thread is kept as its exact bytes (public
// key, signature, message), and a later call with the very same bytes is
// answered from it. A verification is a function of those bytes alone, so the
// answer is the one libsodium would give again; refusals are never kept, and
// nothing outlives the scope or crosses to another thread.
//
//   {
//     base::crypto::Ed25519VerifiedOnce once;
//     ...  // every Ed25519Verify on this thread until here
//   }
//
// Scopes nest: an inner one shares the outer's record. At most kMaxEntries
// signatures over messages of at most kMaxMessageBytes are kept; beyond that
// a call verifies as usual.
#pragma once

#include <cstddef>

namespace base::crypto {

class Ed25519VerifiedOnce {
 public:
  static constexpr std::size_t kMaxEntries = 64;
  static constexpr std::size_t kMaxMessageBytes = 64 * 1024;

  Ed25519VerifiedOnce();
  ~Ed25519VerifiedOnce();
  Ed25519VerifiedOnce(const Ed25519VerifiedOnce&) = delete;
  Ed25519VerifiedOnce& operator=(const Ed25519VerifiedOnce&) = delete;

 private:
  bool outermost_ = false;
};

}  // namespace base::crypto
