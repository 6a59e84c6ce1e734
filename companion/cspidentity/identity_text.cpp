#include "companion/cspidentity/identity_text.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/utf8.h"

namespace cspidentity {
namespace {

bool IsNFC(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return false;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  UBool normalized = nfc->isNormalized(u, status);
  return U_SUCCESS(status) && normalized;
}

bool IsWhiteSpace(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

}  // namespace

bool validKind(std::string_view kind) {
  return kind == kKindCompanion || kind == kKindAgent || kind == kKindMobile;
}

bool validIdentityText(std::string_view text, std::size_t minimum, std::size_t maximum) {
  if (text.size() < minimum || text.size() > maximum) return false;
  if (!base::ValidUTF8(text)) return false;
  if (!IsNFC(text)) return false;
  std::size_t pos = 0;
  char32_t c = 0;
  bool first = true;
  while (pos < text.size()) {
    if (!base::DecodeUTF8(text, pos, c)) return false;
    std::int8_t type = u_charType(static_cast<UChar32>(c));
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) return false;
    if (first && IsWhiteSpace(c)) return false;
    first = false;
  }
  // c is now the last character (an empty text allowed by the bounds has none).
  if (!first && IsWhiteSpace(c)) return false;
  return true;
}

base::Error Realm::Validate() const {
  if (!validIdentityText(text_, 1, kMaxIdentityTextBytes)) return ErrRealm;
  return {};
}

void PrintTo(const Realm& realm, std::ostream* os) { *os << '"' << realm.text() << '"'; }

}  // namespace cspidentity
