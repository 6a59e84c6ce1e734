// Passphrase normalisation on arbitrary bytes, with one arbitrary trivial word
// (a length-prefixed field first, then the passphrase). Properties: the UTF-8
// verdict agrees with ICU's converter; an accepted passphrase comes back as
// NFC by ICU's own check, within the byte and code point bounds, without NUL,
// normalises to itself, and is refused as trivial once it is its own word.
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "companion/cspvault/errors.h"
#include "companion/cspvault/passphrase.h"
#include "fuzz/support/input.h"

namespace {

using fuzzsupport::Require;

// The UTF-16 form by ICU's strict converter, or nothing for ill-formed UTF-8.
std::optional<std::u16string> Utf16(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::u16string out(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(out.data(), length, &length, text.data(), static_cast<int32_t>(text.size()),
                &status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

bool IsNFC(const std::u16string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  UBool normalized =
      unorm2_isNormalized(nfc, text.data(), static_cast<int32_t>(text.size()), &status);
  return U_SUCCESS(status) && normalized;
}

std::size_t CodePoints(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Input in(data, size);
  std::vector<std::string> words{std::string(fuzzsupport::Text(in.Field()))};
  std::string_view passphrase = fuzzsupport::Text(in.Rest());

  auto result = cspvault::NormalizePassphrase(passphrase, words);
  auto utf16 = Utf16(passphrase);
  if (!utf16) {
    Require(!result && base::Is(result.error(), cspvault::ErrPassphraseNotUTF8),
            "ill-formed UTF-8 not refused as such");
    return 0;
  }
  if (passphrase.find('\0') != std::string_view::npos) {
    Require(!result && base::Is(result.error(), cspvault::ErrPassphraseNUL),
            "NUL not refused as such");
    return 0;
  }
  Require(result || !base::Is(result.error(), cspvault::ErrPassphraseNotUTF8),
          "well-formed UTF-8 refused as ill-formed");
  if (!result) return 0;

  std::string_view nfc(reinterpret_cast<const char*>(result->data()), result->size());
  auto nfc16 = Utf16(nfc);
  Require(nfc16 && IsNFC(*nfc16), "result is not NFC");
  Require(nfc.size() <= cspvault::kMaxPassphraseBytes, "result past the byte bound");
  Require(CodePoints(nfc) >= cspvault::kMinPassphraseCodePoints, "result below the length bound");
  Require(nfc.find('\0') == std::string_view::npos, "result holds NUL");

  auto again = cspvault::NormalizePassphrase(nfc, words);
  Require(
      again && std::string_view(reinterpret_cast<const char*>(again->data()), again->size()) == nfc,
      "NFC passphrase does not normalise to itself");
  std::vector<std::string> itself{std::string(passphrase)};
  auto trivial = cspvault::NormalizePassphrase(passphrase, itself);
  Require(!trivial && base::Is(trivial.error(), cspvault::ErrPassphraseTrivial),
          "passphrase accepted though it is a trivial word");
  return 0;
}
