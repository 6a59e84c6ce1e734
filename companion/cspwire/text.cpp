#include "companion/cspwire/text.h"

#include <sodium.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>

#include "base/utf8.h"

namespace cspwire {

bool IsNFC(std::string_view text) {
  // No ASCII character decomposes or composes with another, so ASCII text is
  // in NFC as it stands; ICU's check would first copy it to UTF-16.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return true;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return false;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UBool normalized = nfc->isNormalized(u, status);
  return U_SUCCESS(status) && normalized;
}

bool validText(std::string_view text, std::size_t minimum, std::size_t maximum) {
  if (!base::ValidUTF8(text)) return false;
  if (!IsNFC(text)) return false;
  if (text.size() < minimum || text.size() > maximum) return false;
  std::size_t pos = 0;
  char32_t cp;
  while (pos < text.size()) {
    if (!base::DecodeUTF8(text, pos, cp)) return false;
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
  }
  return true;
}

bool CanonicalEd25519PublicKey(base::ByteView key) {
  if (key.size() != crypto_core_ed25519_BYTES) return false;
  if (std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; })) return false;
  if (sodium_init() < 0) std::abort();
  unsigned char identity[crypto_core_ed25519_BYTES] = {1};
  // Adding the identity decodes the point (refusing anything off the curve) and
  // re-encodes it; a non-canonical encoding comes back different.
  unsigned char same[crypto_core_ed25519_BYTES];
  if (crypto_core_ed25519_add(same, key.data(), identity) != 0) return false;
  if (sodium_memcmp(same, key.data(), sizeof same) != 0) return false;
  unsigned char p2[crypto_core_ed25519_BYTES], p4[crypto_core_ed25519_BYTES],
      p8[crypto_core_ed25519_BYTES];
  if (crypto_core_ed25519_add(p2, key.data(), key.data()) != 0 ||
      crypto_core_ed25519_add(p4, p2, p2) != 0 || crypto_core_ed25519_add(p8, p4, p4) != 0)
    return false;
  return sodium_memcmp(p8, identity, sizeof p8) != 0;
}

bool CanonicalUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace cspwire
