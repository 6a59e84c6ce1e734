#include "companion/cspidentity/identity_text.h"

#include <unicode/uchar.h>

#include "base/utf8.h"
#include "companion/cspwire/text.h"

namespace cspidentity {
namespace {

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
  if (!cspwire::IsNFC(text)) return false;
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
