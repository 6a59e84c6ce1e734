#include "companion/cspjoin/transport.h"

#include <algorithm>

#include "base/hash.h"
#include "companion/cspwire/frame.h"

namespace cspjoin {

base::Result<std::array<std::uint8_t, 37>> transportAD(std::size_t ciphertextLength,
                                                       base::ByteView binding) {
  if (ciphertextLength < kMinTransportCiphertext || ciphertextLength > kMaxTransportCiphertext ||
      binding.empty())
    return base::Fail(ErrTransportFrame);
  std::array<std::uint8_t, 37> ad{};
  ad[0] = cspwire::KindJoinTransport;
  ad[1] = 0;
  ad[2] = 0;
  ad[3] = static_cast<std::uint8_t>(ciphertextLength >> 8);
  ad[4] = static_cast<std::uint8_t>(ciphertextLength);
  auto digest = base::crypto::Sha256(binding);
  std::copy(digest.begin(), digest.end(), ad.begin() + 5);
  return ad;
}

Transport::Transport(Role role, noise::CipherState split1, noise::CipherState split2)
    : role_(role), split1_(std::move(split1)), split2_(std::move(split2)) {}

base::Result<base::Bytes> Transport::Encrypt(base::ByteView plaintext, base::ByteView binding) {
  std::lock_guard lock(mu_);
  if (closed_ || plaintext.size() > kMaxTransportPlaintext)
    return base::Fail(ErrTransportUnavailable);
  auto ad = transportAD(plaintext.size() + noise::kTagLen, binding);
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
  auto ad = transportAD(ciphertext.size(), binding);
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
