#include "filebridge/internal/filetransfer/names.h"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "base/utf8.h"
#include "filebridge/internal/filetransfer/unicode_text.h"

namespace filetransfer {
namespace {

using internal::DecodeLossy;
using internal::NFC;
using internal::ToUTF8;

bool Windows(const NameRules& rules) { return rules.OS == "windows"; }

bool Forbidden(const NameRules& rules, UChar32 c) {
  if (c == 0 || c == '/' || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  if (Windows(rules)) {
    switch (c) {
      case '\\':
      case '<':
      case '>':
      case ':':
      case '"':
      case '|':
      case '?':
      case '*':
        return true;
      default:
        break;
    }
  }
  return rules.OS == "darwin" && c == ':';
}

bool ReservedDeviceName(const icu::UnicodeString& name) {
  int32_t dot = name.indexOf(static_cast<char16_t>('.'));
  icu::UnicodeString base = dot < 0 ? name : icu::UnicodeString(name, 0, dot);
  icu::UnicodeString upper;
  for (int32_t i = 0; i < base.length(); i = base.moveIndex32(i, 1))
    upper.append(u_toupper(base.char32At(i)));
  for (const char16_t* device : {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"})
    if (upper == device) return true;
  if (upper.length() == 4 && (upper.startsWith(u"COM") || upper.startsWith(u"LPT")))
    return upper[3] >= u'1' && upper[3] <= u'9';
  return false;
}

// Length of a UTF-16 text in the target's unit.
std::int64_t UnitLength(const NameRules& rules, const icu::UnicodeString& text) {
  if (Windows(rules)) return text.length();
  std::int64_t bytes = 0;
  for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1))
    bytes += U8_LENGTH(text.char32At(i));
  return bytes;
}

}  // namespace

std::int64_t NameRules::Length(std::string_view name) const {
  if (!Windows(*this)) return static_cast<std::int64_t>(name.size());
  return DecodeLossy(name).length();
}

std::string NameRules::Key(std::string_view name) const {
  icu::UnicodeString key = NFC(DecodeLossy(name));
  if (!CaseInsensitive) return ToUTF8(key);
  icu::UnicodeString lower;
  for (int32_t i = 0; i < key.length(); i = key.moveIndex32(i, 1))
    lower.append(u_tolower(key.char32At(i)));
  return ToUTF8(lower);
}

Suggestion NameRules::Suggest(std::string_view name) const {
  icu::UnicodeString cleaned;
  std::size_t pos = 0;
  while (pos < name.size()) {
    char32_t c = 0;
    if (!base::DecodeUTF8(name, pos, c)) {
      c = 0xFFFD;
      ++pos;
    }
    cleaned.append(Forbidden(*this, static_cast<UChar32>(c)) ? UChar32('_') : UChar32(c));
  }
  icu::UnicodeString result = cleaned;
  // The cut can leave a name the earlier steps would change again (a trailing
  // full stop, a bare device name), so they run until nothing changes: every
  // proposal is then valid by the same rules. Each round after the first
  // only shortens the name or prefixes it once, so two or three rounds do.
  for (int round = 0; round < 4; ++round) {
    icu::UnicodeString before = result;
    result = NFC(result);
    if (Windows(*this)) {
      int32_t end = result.length();
      while (end > 0 && (result[end - 1] == u' ' || result[end - 1] == u'.')) --end;
      result.truncate(end);
    }
    if (result.isEmpty() || result == u"." || result == u"..")
      result = icu::UnicodeString::fromUTF8(
          icu::StringPiece(kFallbackName.data(), kFallbackName.size()));
    if (Windows(*this) && ReservedDeviceName(result)) result.insert(0, u'_');
    const std::int64_t limit = Limit();
    while (!result.isEmpty() && UnitLength(*this, result) > limit)
      result.truncate(result.moveIndex32(result.length(), -1));
    if (result == before) break;
  }
  std::string proposal = ToUTF8(result);
  if (proposal == name) return {std::move(proposal), ""};
  return {std::move(proposal), std::string(kReasonInvalidName)};
}

std::string keepBothWithinRules(std::string_view name, int n, const NameRules& rules) {
  const std::size_t componentStart = [&] {
    std::size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? 0 : slash + 1;
  }();
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot <= componentStart) dot = name.size();
  std::string stem(name.substr(0, dot));
  std::string extension(name.substr(dot));
  const std::string suffix = fmt::format(" ({})", n);
  const std::int64_t limit = rules.Limit();
  if (rules.Length(suffix) > limit) return "";
  auto length = [&] { return rules.Length(stem + suffix + extension); };
  while (length() > limit && !stem.empty()) internal::DropLastCharacter(stem);
  while (length() > limit && !extension.empty()) internal::DropLastCharacter(extension);
  std::string candidate = rules.Suggest(stem + suffix + extension).Name;
  if (candidate.empty() || rules.Length(candidate) > limit) return "";
  return candidate;
}

}  // namespace filetransfer
