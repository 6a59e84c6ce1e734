#include "companion/cspjoin/noise.h"

#include <algorithm>

#include "base/hash.h"
#include "base/x25519.h"

namespace cspjoin::noise {

using base::Bytes;
using base::ByteView;
using base::Error;
using base::Result;
using base::SecretBytes;

std::array<std::uint8_t, 12> ChaChaPolyNonce(std::uint64_t n) {
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return nonce;
}

Error CipherState::InitializeKey(ByteView key) {
  auto aead = base::crypto::Aead::New(base::crypto::AeadAlgorithm::kChaCha20Poly1305, key);
  if (!aead) return aead.error();
  key_ = SecretBytes(key);
  aead_.emplace(std::move(*aead));
  n_ = 0;
  return Error();
}

Result<Bytes> CipherState::EncryptWithAd(ByteView ad, ByteView plaintext) {
  if (plaintext.size() > kMaxMessageLen - (aead_ ? kTagLen : 0))
    return base::Fail(ErrNoiseMessageSize);
  if (!aead_) return Bytes(plaintext.begin(), plaintext.end());
  if (n_ == kMaxNonce) return base::Fail(ErrNoiseNonceExhausted);
  Bytes out(plaintext.size() + kTagLen);
  auto nonce = ChaChaPolyNonce(n_);
  if (Error err = aead_->Seal(nonce, ad, plaintext, out)) return base::Fail(err);
  ++n_;
  return out;
}

Result<SecretBytes> CipherState::DecryptWithAd(ByteView ad, ByteView ciphertext) {
  if (ciphertext.size() > kMaxMessageLen) return base::Fail(ErrNoiseMessageSize);
  if (!aead_) return SecretBytes(ciphertext);
  if (n_ == kMaxNonce) return base::Fail(ErrNoiseNonceExhausted);
  if (ciphertext.size() < kTagLen) return base::Fail(ErrNoiseDecrypt);
  SecretBytes out(ciphertext.size() - kTagLen);
  auto nonce = ChaChaPolyNonce(n_);
  if (Error err = aead_->Open(nonce, ad, ciphertext, out.mutable_view())) {
    if (base::Is(err, base::crypto::ErrAeadAuthentication)) return base::Fail(ErrNoiseDecrypt);
    return base::Fail(err);
  }
  ++n_;
  return out;
}

Error CipherState::Rekey() {
  if (!aead_) return ErrNoiseState;
  std::array<std::uint8_t, kKeyLen> zeros{};
  SecretBytes out(kKeyLen + kTagLen);
  auto nonce = ChaChaPolyNonce(kMaxNonce);
  if (Error err = aead_->Seal(nonce, {}, zeros, out.mutable_view())) return err;
  std::uint64_t n = n_;
  Error err = InitializeKey(out.view().first(kKeyLen));
  n_ = n;  // REKEY leaves the counter as it was
  return err;
}

void CipherState::Clear() {
  aead_.reset();
  key_.Clear();
  n_ = 0;
}

Result<std::pair<SecretBytes, SecretBytes>> Hkdf2(ByteView chainingKey, ByteView ikm) {
  // temp = HMAC(ck, ikm) is HKDF-Extract with ck as salt; output1 =
  // HMAC(temp, 0x01) and output2 = HMAC(temp, output1 ‖ 0x02) are the first
  // two blocks of HKDF-Expand with empty info.
  auto okm =
      base::crypto::Hkdf(base::crypto::HashAlgorithm::kSha256, ikm, chainingKey, {}, 2 * kHashLen);
  if (!okm) return base::Fail(okm.error());
  return std::pair<SecretBytes, SecretBytes>{SecretBytes(okm->view().first(kHashLen)),
                                             SecretBytes(okm->view().subspan(kHashLen))};
}

HandshakeState::HandshakeState(bool initiator, ByteView prologue, base::Random& random)
    : initiator_(initiator), random_(&random) {
  // The protocol name is 32 bytes long: h is the name itself, without hashing.
  static_assert(kProtocolName.size() <= kHashLen);
  std::copy(kProtocolName.begin(), kProtocolName.end(), h_.begin());
  ck_ = SecretBytes(h_);
  MixHash(prologue);
}

void HandshakeState::MixHash(ByteView data) { h_ = base::crypto::Sha256({ByteView(h_), data}); }

Error HandshakeState::MixKey(ByteView ikm) {
  auto keys = Hkdf2(ck_.view(), ikm);
  if (!keys) return keys.error();
  ck_ = std::move(keys->first);
  return cipher_.InitializeKey(keys->second.view());
}

Result<Bytes> HandshakeState::EncryptAndHash(ByteView plaintext) {
  auto ciphertext = cipher_.EncryptWithAd(h_, plaintext);
  if (!ciphertext) return ciphertext;
  MixHash(*ciphertext);
  return ciphertext;
}

Result<SecretBytes> HandshakeState::DecryptAndHash(ByteView ciphertext) {
  auto plaintext = cipher_.DecryptWithAd(h_, ciphertext);
  if (!plaintext) return plaintext;
  MixHash(ciphertext);
  return plaintext;
}

Error HandshakeState::Split() {
  auto keys = Hkdf2(ck_.view(), {});
  if (!keys) return keys.error();
  std::pair<CipherState, CipherState> pair;
  if (Error err = pair.first.InitializeKey(keys->first.view())) return err;
  if (Error err = pair.second.InitializeKey(keys->second.view())) return err;
  split_.emplace(std::move(pair));
  // Nothing of the handshake is needed any more except h.
  ck_.Clear();
  e_.Clear();
  cipher_.Clear();
  return Error();
}

Result<Bytes> HandshakeState::WriteMessage(ByteView payload) {
  // NN: the initiator writes message 0, the responder message 1.
  if (failed_ || index_ >= 2 || (index_ == 0) != initiator_) return base::Fail(ErrNoiseState);
  // NN: message 0 is e and the payload in clear; message 1 is e, ee and the
  // sealed payload.
  if (payload.size() > kMaxMessageLen - kDHLen - (index_ == 1 ? kTagLen : 0))
    return base::Fail(ErrNoiseMessageSize);
  auto fail = [this](Error err) {
    failed_ = true;
    e_.Clear();
    ck_.Clear();
    cipher_.Clear();
    return base::Fail(std::move(err));
  };
  auto pair = base::crypto::X25519Generate(*random_);
  e_ = std::move(pair.privateKey);
  ePub_ = pair.publicKey;
  Bytes message(ePub_.begin(), ePub_.end());
  MixHash(ePub_);
  if (index_ == 1) {
    auto dh = base::crypto::X25519(e_.view(), re_);
    if (!dh) return fail(dh.error());
    if (Error err = MixKey(dh->view())) return fail(err);
  }
  auto body = EncryptAndHash(payload);
  if (!body) return fail(body.error());
  message.insert(message.end(), body->begin(), body->end());
  ++index_;
  if (index_ == 2)
    if (Error err = Split()) return fail(err);
  return message;
}

Result<SecretBytes> HandshakeState::ReadMessage(ByteView message) {
  if (failed_ || index_ >= 2 || (index_ == 0) == initiator_) return base::Fail(ErrNoiseState);
  auto fail = [this](Error err) {
    failed_ = true;
    e_.Clear();
    ck_.Clear();
    cipher_.Clear();
    return base::Fail(std::move(err));
  };
  if (message.size() > kMaxMessageLen) return fail(ErrNoiseMessageSize);
  if (message.size() < kDHLen + (cipher_.HasKey() || index_ == 1 ? kTagLen : 0))
    return fail(ErrNoiseMessage);
  std::copy_n(message.begin(), kDHLen, re_.begin());
  MixHash(re_);
  if (index_ == 1) {
    auto dh = base::crypto::X25519(e_.view(), re_);
    if (!dh) return fail(dh.error());
    if (Error err = MixKey(dh->view())) return fail(err);
  }
  auto payload = DecryptAndHash(message.subspan(kDHLen));
  if (!payload) return fail(payload.error());
  ++index_;
  if (index_ == 2)
    if (Error err = Split()) return fail(err);
  return payload;
}

std::optional<std::pair<CipherState, CipherState>> HandshakeState::TakeSplit() {
  auto out = std::move(split_);
  split_.reset();
  return out;
}

}  // namespace cspjoin::noise
