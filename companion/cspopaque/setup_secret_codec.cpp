// The stored form of a server setup, written and read without leaving copies of
// the key on the heap: the general CBOR writer grows its buffer (freeing old copies
// unwiped) and the exact decoder re-encodes the whole value to compare it, so this
// fixed three-field map is handled here, byte for byte in the form cspwire::Marshal
// gives ServerSetupSecret.
#include <algorithm>

#include "companion/cspopaque/server_setup_internal.h"

namespace cspopaque {
namespace {

constexpr std::uint8_t kMapOfThree = 0xa3;

std::size_t ByteStringHeadSize(std::size_t n) {
  return n < 24 ? 1 : n < 256 ? 2 : n < 65536 ? 3 : 5;
}

std::uint8_t* PutByteStringHead(std::uint8_t* p, std::size_t n) {
  if (n < 24) {
    *p++ = static_cast<std::uint8_t>(0x40 | n);
  } else if (n < 256) {
    *p++ = 0x58;
    *p++ = static_cast<std::uint8_t>(n);
  } else if (n < 65536) {
    *p++ = 0x59;
    *p++ = static_cast<std::uint8_t>(n >> 8);
    *p++ = static_cast<std::uint8_t>(n);
  } else {
    *p++ = 0x5a;
    for (int shift = 24; shift >= 0; shift -= 8) *p++ = static_cast<std::uint8_t>(n >> shift);
  }
  return p;
}

std::uint8_t* PutField(std::uint8_t* p, std::uint8_t key, base::ByteView value) {
  *p++ = key;
  p = PutByteStringHead(p, value.size());
  return std::copy(value.begin(), value.end(), p);
}

// Reads "key, byte string" at `pos` with the shortest head; false otherwise.
bool ReadField(base::ByteView in, std::size_t& pos, std::uint8_t key, base::ByteView& value) {
  if (pos >= in.size() || in[pos] != key) return false;
  ++pos;
  if (pos >= in.size()) return false;
  const std::uint8_t head = in[pos++];
  if ((head & 0xe0) != 0x40) return false;  // byte strings only
  std::uint64_t n = head & 0x1f;
  std::size_t extra = 0;
  switch (n) {
    case 24:
      extra = 1;
      break;
    case 25:
      extra = 2;
      break;
    case 26:
      extra = 4;
      break;
    case 27:
      extra = 8;
      break;
    default:
      if (n > 27) return false;  // indefinite or reserved
  }
  if (extra > 0) {
    if (in.size() - pos < extra) return false;
    n = 0;
    for (std::size_t i = 0; i < extra; ++i) n = (n << 8) | in[pos++];
    if (ByteStringHeadSize(n) != 1 + extra) return false;  // not the shortest form
  }
  if (n > in.size() - pos) return false;
  value = in.subspan(pos, n);
  pos += n;
  return true;
}

}  // namespace

base::SecretBytes encodeServerSetupSecret(base::ByteView publicSetup, base::ByteView privateKey,
                                          base::ByteView oprfSeed) {
  const std::size_t size = 1 + 3 + ByteStringHeadSize(publicSetup.size()) + publicSetup.size() +
                           ByteStringHeadSize(privateKey.size()) + privateKey.size() +
                           ByteStringHeadSize(oprfSeed.size()) + oprfSeed.size();
  base::SecretBytes out(size);
  std::uint8_t* p = out.data();
  *p++ = kMapOfThree;
  p = PutField(p, 1, publicSetup);
  p = PutField(p, 2, privateKey);
  PutField(p, 3, oprfSeed);
  return out;
}

base::Result<DecodedServerSetupSecret> decodeServerSetupSecret(base::ByteView stored) {
  // The values are views into `stored` until the whole map has been checked, so a
  // refusal leaves no decoded copy behind.
  std::size_t pos = 0;
  base::ByteView publicSetup, privateKey, oprfSeed;
  if (stored.empty() || stored[pos++] != kMapOfThree || !ReadField(stored, pos, 1, publicSetup) ||
      !ReadField(stored, pos, 2, privateKey) || !ReadField(stored, pos, 3, oprfSeed) ||
      pos != stored.size())
    return base::Fail(ErrSetupSecret);
  DecodedServerSetupSecret out;
  out.publicSetup = base::ToBytes(publicSetup);
  out.privateKey = base::SecretBytes(privateKey);
  out.oprfSeed = base::SecretBytes(oprfSeed);
  return out;
}

}  // namespace cspopaque
