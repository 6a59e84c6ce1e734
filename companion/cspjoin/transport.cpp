#include "companion/cspjoin/transport.h"

#include <algorithm>

#include "base/hash.h"
#include "companion/cspwire/frame.h"

namespace cspjoin {

namespace {

bool frameBounded(std::size_t ciphertextLength, base::ByteView binding) {
  return ciphertextLength >= kMinTransportCiphertext &&
         ciphertextLength <= kMaxTransportCiphertext && !binding.empty();
}

std::array<std::uint8_t, 37> frameAD(std::size_t ciphertextLength,
                                     const base::crypto::Digest32& bindingDigest) {
  std::array<std::uint8_t, 37> ad{};
  ad[0] = cspwire::KindJoinTransport;
  ad[1] = 0;
  ad[2] = 0;
  ad[3] = static_cast<std::uint8_t>(ciphertextLength >> 8);
  ad[4] = static_cast<std::uint8_t>(ciphertextLength);
  std::copy(bindingDigest.begin(), bindingDigest.end(), ad.begin() + 5);
  return ad;
}

}  // namespace

base::Result<std::array<std::uint8_t, 37>> transportAD(std::size_t ciphertextLength,
                                                       base::ByteView binding) {
  if (!frameBounded(ciphertextLength, binding)) return base::Fail(ErrTransportFrame);
  return frameAD(ciphertextLength, base::crypto::Sha256(binding));
}

base::Result<std::array<std::uint8_t, 37>> Transport::adLocked(std::size_t ciphertextLength,
                                                               base::ByteView binding) {
  if (!frameBounded(ciphertextLength, binding)) return base::Fail(ErrTransportFrame);
  if (!std::equal(binding.begin(), binding.end(), binding_.begin(), binding_.end())) {
    bindingDigest_ = base::crypto::Sha256(binding);
    binding_.assign(binding.begin(), binding.end());
  }
  return frameAD(ciphertextLength, bindingDigest_);
}

Transport::Transport(Role role, noise::CipherState split1, noise::CipherState split2)
    : role_(role), split1_(std::move(split1)), split2_(std::move(split2)) {}

base::Result<base::Bytes> Transport::Encrypt(base::ByteView plaintext, base::ByteView binding) {
  std::lock_guard lock(mu_);
  if (closed_ || plaintext.size() > kMaxTransportPlaintext)
    return base::Fail(ErrTransportUnavailable);
  auto ad = adLocked(plaintext.size() + noise::kTagLen, binding);
  if (!ad) {
    closed_ = true;
    split1_.Clear();
    split2_.Clear();
    return base::Fail(ad.error());
  }
  auto& sender = role_ == RoleCompanion ? split2_ : split1_;
  auto out = sender.EncryptWithAd(*ad, plaintext);
  if (!out) {
    closed_ = true;
    split1_.Clear();
    split2_.Clear();
  }
  return out;
}

base::Result<base::SecretBytes> Transport::Decrypt(base::ByteView ciphertext,
                                                   base::ByteView binding) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrTransportUnavailable);
  auto fail = [this](base::Error err) {
    closed_ = true;
    split1_.Clear();
    split2_.Clear();
    return base::Fail(std::move(err));
  };
  auto ad = adLocked(ciphertext.size(), binding);
  if (!ad) return fail(ad.error());
  auto& receiver = role_ == RoleCompanion ? split1_ : split2_;
  auto out = receiver.DecryptWithAd(*ad, ciphertext);
  if (!out) return fail(ErrTransportAuthentication);
  return out;
}

void Transport::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  split1_.Clear();
  split2_.Clear();
}

bool Transport::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace cspjoin
