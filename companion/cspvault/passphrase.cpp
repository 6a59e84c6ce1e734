#include "companion/cspvault/passphrase.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <array>

#include "base/utf8.h"
#include "companion/cspvault/errors.h"

namespace cspvault {
namespace {

// A UTF-16 buffer held in wiped memory, so no copy of the passphrase outlives
// the call. Sizes are in UTF-16 units.
class SecretUnits {
 public:
  SecretUnits() = default;
  explicit SecretUnits(std::size_t units) : mem_(units * sizeof(UChar)), length_(0) {}
  UChar* data() { return reinterpret_cast<UChar*>(mem_.data()); }
  const UChar* data() const { return reinterpret_cast<const UChar*>(mem_.data()); }
  std::int32_t capacity() const { return static_cast<std::int32_t>(mem_.size() / sizeof(UChar)); }
  std::int32_t length() const { return length_; }
  void set_length(std::int32_t n) { length_ = n; }
  bool operator==(const SecretUnits& o) const {
    return length_ == o.length_ && u_strCompare(data(), length_, o.data(), o.length_, false) == 0;
  }

 private:
  base::SecretBytes mem_;
  std::int32_t length_ = 0;
};

// Runs an ICU transform that writes into a caller's buffer, growing the buffer
// once when ICU reports the size it needs.
template <typename Fn>
bool Transform(const SecretUnits& in, SecretUnits& out, Fn fn) {
  for (std::int32_t capacity = in.length() + 16;;) {
    SecretUnits buf(static_cast<std::size_t>(capacity));
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t n = fn(in, buf, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && n > capacity) {
      capacity = n;
      continue;
    }
    if (U_FAILURE(status)) return false;
    buf.set_length(n);
    out = std::move(buf);
    return true;
  }
}

bool FromUTF8(std::string_view text, SecretUnits& out) {
  // UTF-16 never needs more units than UTF-8 has bytes.
  SecretUnits buf(text.size() + 1);
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t n = 0;
  u_strFromUTF8(buf.data(), buf.capacity(), &n, text.data(), static_cast<std::int32_t>(text.size()),
                &status);
  if (U_FAILURE(status)) return false;
  buf.set_length(n);
  out = std::move(buf);
  return true;
}

bool NFC(const SecretUnits& in, SecretUnits& out) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) return false;
  return Transform(in, out, [nfc](const SecretUnits& src, SecretUnits& dst, UErrorCode* st) {
    return unorm2_normalize(nfc, src.data(), src.length(), dst.data(), dst.capacity(), st);
  });
}

bool Fold(const SecretUnits& in, SecretUnits& out) {
  return Transform(in, out, [](const SecretUnits& src, SecretUnits& dst, UErrorCode* st) {
    return u_strFoldCase(dst.data(), dst.capacity(), src.data(), src.length(), U_FOLD_CASE_DEFAULT,
                         st);
  });
}

// NFC, then full case folding: the form in which trivial words are compared.
bool Comparable(std::string_view text, SecretUnits& out) {
  SecretUnits units, nfc;
  return FromUTF8(text, units) && NFC(units, nfc) && Fold(nfc, out);
}

bool DecimalDigit(UChar32 c) {
  if (c < 0x100) return c >= '0' && c <= '9';
  return u_charType(c) == U_DECIMAL_DIGIT_NUMBER;
}

constexpr std::array<std::string_view, 4> kFixedTrivialWords = {"password", "passwort",
                                                                "administrator", "qwerty"};

}  // namespace

base::Result<base::SecretBytes> NormalizePassphrase(std::string_view passphrase,
                                                    std::span<const std::string> trivialWords) {
  if (!base::ValidUTF8(passphrase)) return base::Fail(ErrPassphraseNotUTF8);
  // Far too long to normalise into the byte bound (composition shrinks text by
  // less than this factor): answer before handing ICU a length it takes as int32.
  if (passphrase.size() > kMaxPassphraseBytes * 16) {
    if (passphrase.find('\0') != std::string_view::npos) return base::Fail(ErrPassphraseNUL);
    return base::Fail(ErrPassphraseLength);
  }
  SecretUnits units, nfc;
  if (!FromUTF8(passphrase, units) || !NFC(units, nfc)) return base::Fail(ErrPassphraseNotUTF8);

  std::size_t codePoints = 0;
  bool allDigits = true, allSame = true;
  UChar32 first = 0;
  for (std::int32_t i = 0; i < nfc.length();) {
    UChar32 c;
    U16_NEXT(nfc.data(), i, nfc.length(), c);
    if (c == 0) return base::Fail(ErrPassphraseNUL);
    if (codePoints == 0) first = c;
    allDigits = allDigits && DecimalDigit(c);
    allSame = allSame && c == first;
    ++codePoints;
  }

  // The NFC bytes: UTF-8 takes at most three bytes per UTF-16 unit.
  base::SecretBytes utf8(static_cast<std::size_t>(nfc.length()) * 3);
  std::int32_t utf8Length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(reinterpret_cast<char*>(utf8.data()), static_cast<std::int32_t>(utf8.size()),
              &utf8Length, nfc.data(), nfc.length(), &status);
  if (U_FAILURE(status)) return base::Fail(ErrPassphraseNotUTF8);

  if (codePoints < kMinPassphraseCodePoints ||
      static_cast<std::size_t>(utf8Length) > kMaxPassphraseBytes)
    return base::Fail(ErrPassphraseLength);

  SecretUnits folded;
  if (!Fold(nfc, folded)) return base::Fail(ErrPassphraseTrivial);
  for (std::string_view word : kFixedTrivialWords) {
    SecretUnits w;
    if (Comparable(word, w) && w == folded) return base::Fail(ErrPassphraseTrivial);
  }
  for (const std::string& word : trivialWords) {
    SecretUnits w;
    if (base::ValidUTF8(word) && Comparable(word, w) && w == folded)
      return base::Fail(ErrPassphraseTrivial);
  }
  if (allDigits || allSame) return base::Fail(ErrPassphraseTrivial);

  return base::SecretBytes(utf8.view().first(static_cast<std::size_t>(utf8Length)));
}

}  // namespace cspvault
