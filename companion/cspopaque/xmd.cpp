#include "companion/cspopaque/xmd.h"

#include <algorithm>
#include <array>

#include "base/hash.h"

namespace cspopaque {

base::Result<base::SecretBytes> ExpandMessageXmdSha512(base::ByteView msg, base::ByteView dst,
                                                       std::size_t length) {
  constexpr std::size_t kHashSize = 64;    // b_in_bytes
  constexpr std::size_t kBlockSize = 128;  // s_in_bytes
  const std::size_t ell = (length + kHashSize - 1) / kHashSize;
  if (length == 0 || ell > 255 || length > 65535 || dst.size() > 255)
    return base::Fail(ErrExpandMessage);

  const std::uint8_t dstLength = static_cast<std::uint8_t>(dst.size());
  const std::array<std::uint8_t, kBlockSize> zPad{};
  const std::array<std::uint8_t, 3> lengthAndZero = {static_cast<std::uint8_t>(length >> 8),
                                                     static_cast<std::uint8_t>(length), 0};

  base::crypto::Sha512Hasher hasher;
  hasher.Update(zPad);
  hasher.Update(msg);
  hasher.Update(lengthAndZero);
  hasher.Update(dst);
  hasher.Update(base::ByteView(&dstLength, 1));
  base::crypto::Digest64 b0 = hasher.Final();

  base::SecretBytes out(length);
  base::crypto::Digest64 previous{};
  base::crypto::Digest64 mixed{};
  for (std::size_t i = 1; i <= ell; ++i) {
    for (std::size_t j = 0; j < kHashSize; ++j) mixed[j] = b0[j] ^ previous[j];  // b_0 for i = 1
    const std::uint8_t index = static_cast<std::uint8_t>(i);
    hasher.Update(mixed);
    hasher.Update(base::ByteView(&index, 1));
    hasher.Update(dst);
    hasher.Update(base::ByteView(&dstLength, 1));
    previous = hasher.Final();
    const std::size_t offset = (i - 1) * kHashSize;
    const std::size_t take = std::min(kHashSize, length - offset);
    std::copy_n(previous.begin(), take, out.data() + offset);
  }
  base::Wipe(b0);
  base::Wipe(previous);
  base::Wipe(mixed);
  return out;
}

}  // namespace cspopaque
