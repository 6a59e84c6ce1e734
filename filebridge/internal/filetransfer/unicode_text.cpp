#include "filebridge/internal/filetransfer/unicode_text.h"

#include <unicode/normalizer2.h>

#include <cstdlib>

#include "base/utf8.h"

namespace filetransfer::internal {

icu::UnicodeString DecodeLossy(std::string_view text) {
  icu::UnicodeString out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    if (!base::DecodeUTF8(text, pos, c)) {
      c = 0xFFFD;
      ++pos;
    }
    out.append(static_cast<UChar32>(c));
  }
  return out;
}

icu::UnicodeString NFC(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // The tables are built into ICU; without them no name can be checked at all.
  if (U_FAILURE(status)) std::abort();
  if (nfc->isNormalized(text, status) && U_SUCCESS(status)) return text;
  status = U_ZERO_ERROR;
  icu::UnicodeString out = nfc->normalize(text, status);
  if (U_FAILURE(status)) std::abort();
  return out;
}

std::string ToUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

void DropLastCharacter(std::string& text) {
  if (text.empty()) return;
  // The last valid sequence is at most 4 bytes long; otherwise one byte goes.
  for (std::size_t len = 1; len <= 4 && len <= text.size(); ++len) {
    std::size_t pos = text.size() - len;
    char32_t c = 0;
    if (base::DecodeUTF8(text, pos, c) && pos == text.size()) {
      text.resize(text.size() - len);
      return;
    }
  }
  text.pop_back();
}

}  // namespace filetransfer::internal
