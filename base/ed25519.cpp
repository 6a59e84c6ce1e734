#include "base/ed25519.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "base/ed25519_once.h"

namespace base::crypto {
namespace {

// Safe to call from any entry point, whether or not SystemRandom() ran first.
void EnsureSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

// libsodium copies the message with memcpy; give it a real address when empty.
const unsigned char* MessagePtr(ByteView message) {
  static const unsigned char kEmpty = 0;
  return message.data() != nullptr ? message.data() : &kEmpty;
}

// The check of a 64-byte key: its public half is the one its seed derives.
bool PairConsistent(const std::uint8_t* privateKey) {
  std::array<std::uint8_t, kEd25519PublicKeySize> derived;
  SecretBytes expanded(kEd25519PrivateKeySize);
  crypto_sign_seed_keypair(derived.data(), expanded.data(), privateKey);
  return sodium_memcmp(derived.data(), privateKey + kEd25519SeedSize, derived.size()) == 0;
}

// libsodium's signature reads the public key from the second half of the
// private key and does not derive it again.
std::array<std::uint8_t, kEd25519SignatureSize> SignChecked(const std::uint8_t* privateKey,
                                                            ByteView message) {
  std::array<std::uint8_t, kEd25519SignatureSize> signature;
  crypto_sign_detached(signature.data(), nullptr, MessagePtr(message), message.size(), privateKey);
  return signature;
}

Ed25519KeyPair FromSeed(const std::uint8_t* seed) {
  EnsureSodium();
  Ed25519KeyPair pair{SecretBytes(crypto_sign_SECRETKEYBYTES), {}};
  crypto_sign_seed_keypair(pair.publicKey.data(), pair.privateKey.data(), seed);
  return pair;
}

// The signatures accepted on this thread while an Ed25519VerifiedOnce scope
// is open: exact bytes, compared in full. A message may carry what its caller
// wipes after verifying it (a connection document, say), so the kept copy is
// wiped too when the scope closes.
struct acceptedSignature {
  std::array<std::uint8_t, kEd25519PublicKeySize> publicKey;
  std::array<std::uint8_t, kEd25519SignatureSize> signature;
  SecretBytes message;

  bool Same(ByteView key, ByteView msg, ByteView sig) const {
    return msg.size() == message.size() &&
           std::memcmp(signature.data(), sig.data(), signature.size()) == 0 &&
           std::memcmp(publicKey.data(), key.data(), publicKey.size()) == 0 &&
           (msg.empty() || std::memcmp(message.data(), msg.data(), msg.size()) == 0);
  }
};
struct acceptedSignatures {
  bool open = false;
  std::vector<acceptedSignature> entries;
};
thread_local acceptedSignatures tAccepted;

// The signatures kept for the process while an Ed25519KeptForProcess scope
// is open on the verifying thread: the newest kMaxKept, oldest first.
struct keptSignatures {
  std::mutex mu;
  std::deque<acceptedSignature> entries;  // under mu
};
keptSignatures& processKept() {
  // Never destroyed: a thread may still verify while the program exits.
  static keptSignatures* const kept = new keptSignatures;
  return *kept;
}
thread_local bool tKeptOpen = false;

bool keptHolds(ByteView key, ByteView msg, ByteView sig) {
  keptSignatures& kept = processKept();
  std::lock_guard lock(kept.mu);
  for (const acceptedSignature& e : kept.entries)
    if (e.Same(key, msg, sig)) return true;
  return false;
}

acceptedSignature acceptedOf(ByteView key, ByteView msg, ByteView sig) {
  acceptedSignature e;
  std::copy_n(key.data(), e.publicKey.size(), e.publicKey.begin());
  std::copy_n(sig.data(), e.signature.size(), e.signature.begin());
  e.message = SecretBytes(msg);
  return e;
}

void keepForProcess(ByteView key, ByteView msg, ByteView sig) {
  acceptedSignature e = acceptedOf(key, msg, sig);
  keptSignatures& kept = processKept();
  std::lock_guard lock(kept.mu);
  // Another thread may have kept the same bytes meanwhile.
  for (const acceptedSignature& k : kept.entries)
    if (k.Same(key, msg, sig)) return;
  if (kept.entries.size() >= Ed25519KeptForProcess::kMaxKept) kept.entries.pop_front();
  kept.entries.push_back(std::move(e));
}

}  // namespace

Ed25519KeptForProcess::Ed25519KeptForProcess() {
  if (tKeptOpen) return;
  tKeptOpen = true;
  outermost_ = true;
}

Ed25519KeptForProcess::~Ed25519KeptForProcess() {
  if (outermost_) tKeptOpen = false;
}

Ed25519VerifiedOnce::Ed25519VerifiedOnce() {
  if (tAccepted.open) return;
  tAccepted.open = true;
  outermost_ = true;
}

Ed25519VerifiedOnce::~Ed25519VerifiedOnce() {
  if (!outermost_) return;
  tAccepted.open = false;
  tAccepted.entries.clear();
  tAccepted.entries.shrink_to_fit();
}

static_assert(crypto_sign_SECRETKEYBYTES == kEd25519PrivateKeySize);
static_assert(crypto_sign_PUBLICKEYBYTES == kEd25519PublicKeySize);
static_assert(crypto_sign_SEEDBYTES == kEd25519SeedSize);
static_assert(crypto_sign_BYTES == kEd25519SignatureSize);

void PrintTo(const Ed25519KeyPair& pair, std::ostream* os) {
  *os << "Ed25519 key pair " << ToHex(pair.publicKey) << " [redacted]";
}

std::ostream& operator<<(std::ostream& os, const Ed25519KeyPair& pair) {
  PrintTo(pair, &os);
  return os;
}

Ed25519KeyPair Ed25519Generate(Random& random) {
  SecretBytes seed(kEd25519SeedSize);
  random.Fill(seed.mutable_view());
  return FromSeed(seed.data());
}

Result<Ed25519KeyPair> Ed25519FromSeed(ByteView seed) {
  if (seed.size() != kEd25519SeedSize) return Fail(ErrEd25519SeedSize);
  return FromSeed(seed.data());
}

Result<std::array<std::uint8_t, 64>> Ed25519Sign(ByteView privateKey, ByteView message) {
  if (privateKey.size() != kEd25519PrivateKeySize) return Fail(ErrEd25519PrivateKeySize);
  EnsureSodium();
  if (!PairConsistent(privateKey.data())) return Fail(ErrEd25519KeyMismatch);
  return SignChecked(privateKey.data(), message);
}

Ed25519SigningKey::Ed25519SigningKey(SecretBytes privateKey, const std::uint8_t* publicKey)
    : privateKey_(std::move(privateKey)) {
  std::copy_n(publicKey, kEd25519PublicKeySize, publicKey_.begin());
}

Result<Ed25519SigningKey> Ed25519SigningKey::FromSeed(ByteView seed) {
  auto pair = Ed25519FromSeed(seed);
  if (!pair) return Fail(pair.error());
  return Ed25519SigningKey(std::move(pair->privateKey), pair->publicKey.data());
}

Result<Ed25519SigningKey> Ed25519SigningKey::FromPrivateKey(ByteView privateKey) {
  if (privateKey.size() != kEd25519PrivateKeySize) return Fail(ErrEd25519PrivateKeySize);
  EnsureSodium();
  if (!PairConsistent(privateKey.data())) return Fail(ErrEd25519KeyMismatch);
  return Ed25519SigningKey(SecretBytes(privateKey), privateKey.data() + kEd25519SeedSize);
}

Ed25519SigningKey Ed25519SigningKey::Clone() const {
  return Ed25519SigningKey(privateKey_.Clone(), publicKey_.data());
}

std::array<std::uint8_t, kEd25519SignatureSize> Ed25519SigningKey::Sign(ByteView message) const {
  // Only a moved-from key is empty: using one is a bug, not an outcome.
  if (privateKey_.size() != kEd25519PrivateKeySize) std::abort();
  return SignChecked(privateKey_.data(), message);
}

void PrintTo(const Ed25519SigningKey& key, std::ostream* os) {
  *os << "Ed25519 signing key " << ToHex(key.PublicKey()) << " [redacted]";
}

std::ostream& operator<<(std::ostream& os, const Ed25519SigningKey& key) {
  PrintTo(key, &os);
  return os;
}

bool Ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) {
  if (publicKey.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  acceptedSignatures& accepted = tAccepted;
  const bool fits = message.size() <= Ed25519VerifiedOnce::kMaxMessageBytes;
  const bool keep = accepted.open && fits;
  const bool keepForProcessToo = tKeptOpen && fits;
  if (keep)
    for (const acceptedSignature& e : accepted.entries)
      if (e.Same(publicKey, message, signature)) return true;
  if (keepForProcessToo && keptHolds(publicKey, message, signature)) return true;
  EnsureSodium();
  const bool ok = crypto_sign_verify_detached(signature.data(), MessagePtr(message), message.size(),
                                              publicKey.data()) == 0;
  if (ok && keep && accepted.entries.size() < Ed25519VerifiedOnce::kMaxEntries)
    accepted.entries.push_back(acceptedOf(publicKey, message, signature));
  if (ok && keepForProcessToo) keepForProcess(publicKey, message, signature);
  return ok;
}

}  // namespace base::crypto
