// Verifying the same signature once: within one operation, or once per
// process for a program's constant inputs.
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

// Verifying the signatures of a program's constant inputs once per process.
//
// Some signed inputs never change while the program runs (the trust a build
// embeds, say), yet every operation that loads them verifies them again.
// While an Ed25519KeptForProcess scope is open on a thread, each signature
// that Ed25519Verify accepts on that thread is also kept for the whole
// process as its exact bytes (public key, signature, message), and a call
// with the very same bytes made inside such a scope, on any thread, is
// answered from it. Only the signature check itself is answered: whatever a
// caller checks around it (decoding, forms, validity windows at its own time)
// runs as always. Refusals are never kept. At most kMaxKept signatures over
// messages of at most Ed25519VerifiedOnce::kMaxMessageBytes are kept, the
// oldest giving way to a new one, so inputs that do change are verified
// afresh and nothing piles up. Unlike Ed25519VerifiedOnce's record, the kept
// bytes outlive the scope and are never wiped: open such a scope only around
// the verification of public constant inputs, never around a message that
// carries a secret (a connection's documents, say).
//
//   {
//     base::crypto::Ed25519KeptForProcess kept;
//     ...  // verify the build's embedded documents
//   }
//
// Scopes nest, and may be opened inside or around an Ed25519VerifiedOnce.
class Ed25519KeptForProcess {
 public:
  static constexpr std::size_t kMaxKept = 16;

  Ed25519KeptForProcess();
  ~Ed25519KeptForProcess();
  Ed25519KeptForProcess(const Ed25519KeptForProcess&) = delete;
  Ed25519KeptForProcess& operator=(const Ed25519KeptForProcess&) = delete;

 private:
  bool outermost_ = false;
};

}  // namespace base::crypto
