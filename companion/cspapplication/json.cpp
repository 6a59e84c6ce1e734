#include "companion/cspapplication/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>
#include <unordered_set>

#include "base/utf8.h"
#include "companion/cspwire/json_reader.h"

namespace cspapplication {
namespace {

using cspwire::jsondetail::JSONReader;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal exponent of the leading significant digit of a JSON number text
// whose value is not zero: 0 for 1.5, -1 for 0.25, 2 for 1e2. Saturates far
// beyond the double range. nullopt when every digit is zero.
std::optional<long long> LeadingExponent(std::string_view text) {
  std::size_t pos = text.front() == '-' ? 1 : 0;
  long long integerDigits = 0;
  long long index = 0;  // of the first non-zero digit among all mantissa digits
  bool found = false;
  for (; pos < text.size() && (IsDigit(text[pos]) || text[pos] == '.'); ++pos) {
    if (text[pos] == '.') continue;
    if (!found) {
      if (text[pos] != '0')
        found = true;
      else
        ++index;
    }
    if (text.find('.') == std::string_view::npos || pos < text.find('.')) ++integerDigits;
  }
  if (!found) return std::nullopt;
  long long leading = integerDigits - 1 - index;
  if (pos < text.size()) {  // the exponent
    ++pos;
    bool negative = false;
    if (text[pos] == '+' || text[pos] == '-') negative = text[pos++] == '-';
    long long exponent = 0;
    for (; pos < text.size(); ++pos)
      exponent = std::min(exponent * 10 + (text[pos] - '0'), 1LL << 40);
    leading += negative ? -exponent : exponent;
  }
  return leading;
}

// The nearest double to a JSON number text (ties to even). A value too small
// for a double is zero with the text's sign; nullopt beyond the double range.
std::optional<double> NearestDouble(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ptr != end) return std::nullopt;
  if (ec == std::errc()) {
    if (!std::isfinite(value)) return std::nullopt;
    return value;
  }
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // libstdc++ reports underflow and overflow alike; they lie hundreds of
  // decimal orders apart, so the leading digit's exponent tells them apart.
  std::optional<long long> leading = LeadingExponent(text);
  const bool negative = text.front() == '-';
  if (!leading || *leading < 0) return negative ? -0.0 : 0.0;
  return std::nullopt;
}

// The decimal digits of an integer-valued double of at least 2^53.
std::string ExactDecimal(double value) {
  int exponent = 0;
  double fraction = std::frexp(value, &exponent);  // value = fraction * 2^exponent
  auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  int shift = exponent - 53;
  // Little-endian limbs of nine decimal digits.
  std::vector<std::uint64_t> limbs;
  for (std::uint64_t m = mantissa; m != 0; m /= 1000000000) limbs.push_back(m % 1000000000);
  while (shift > 0) {
    int step = std::min(shift, 29);
    shift -= step;
    std::uint64_t carry = 0;
    for (auto& limb : limbs) {
      std::uint64_t v = (limb << step) + carry;
      limb = v % 1000000000;
      carry = v / 1000000000;
    }
    while (carry != 0) {
      limbs.push_back(carry % 1000000000);
      carry /= 1000000000;
    }
  }
  std::string out = std::to_string(limbs.back());
  for (std::size_t i = limbs.size() - 1; i-- > 0;) {
    std::string part = std::to_string(limbs[i]);
    out.append(9 - part.size(), '0');
    out += part;
  }
  return out;
}

// True when `value`, the nearest double to the integer literal `text`, is
// exactly that integer.
bool IntegerLiteralExact(std::string_view text, double value) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  // Every integer up to 2^53 (16 digits) is a double.
  constexpr double kTwo53 = 9007199254740992.0;
  double magnitude = std::fabs(value);
  if (magnitude <= kTwo53) {
    std::uint64_t literal = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), literal);
    return ec == std::errc() && static_cast<double>(literal) == magnitude &&
           literal == static_cast<std::uint64_t>(magnitude);
  }
  return ExactDecimal(magnitude) == text;
}

bool IsIntegerLiteral(std::string_view text) {
  return text.find_first_of(".eE") == std::string_view::npos;
}

class TreeReader {
 public:
  TreeReader(std::string_view text, IntegerRule integers)
      : tokens_(text, std::numeric_limits<std::size_t>::max()), integers_(integers) {}

  base::Error Read(int depth, jsonValue& out) {
    // Containers are refused at depth 16, so the depth here never passes 16,
    // which is the tokenizer's own bound.
    if (!tokens_.BeginValue(depth)) return ErrJSONToken;
    switch (tokens_.Peek()) {
      case '{':
        if (depth >= kMaxJSONContainerDepth) return ErrJSONNesting;
        return ReadObject(depth, out);
      case '[':
        if (depth >= kMaxJSONContainerDepth) return ErrJSONNesting;
        return ReadArray(depth, out);
      case '"':
        out.kind = jsonKind::kString;
        return tokens_.ReadString(&out.text) ? base::Error() : ErrJSONToken;
      case 't':
      case 'f':
        out.kind = jsonKind::kBool;
        return tokens_.ReadBool(out.boolean) ? base::Error() : ErrJSONToken;
      case 'n':
        out.kind = jsonKind::kNull;
        return tokens_.ConsumeNull() ? base::Error() : ErrJSONToken;
      default:
        return ReadNumber(out);
    }
  }

  bool AtEnd() { return tokens_.AtEnd(); }

 private:
  base::Error ReadNumber(jsonValue& out) {
    std::string_view text;
    if (!tokens_.ReadNumber(text)) return ErrJSONToken;
    std::optional<double> value = NearestDouble(text);
    if (!value) return ErrIJSONNumber;
    if (integers_ == IntegerRule::kExactIntegers && IsIntegerLiteral(text) &&
        !IntegerLiteralExact(text, *value)) {
      return ErrIJSONNumber;
    }
    out.kind = jsonKind::kNumber;
    out.number = *value;
    out.numberText = std::string(text);
    return {};
  }

  base::Error ReadArray(int depth, jsonValue& out) {
    out.kind = jsonKind::kArray;
    tokens_.Consume('[');
    tokens_.SkipWhiteSpace();
    if (tokens_.Consume(']')) return {};
    for (;;) {
      if (out.elements.size() == kMaxJSONArrayElements) return ErrJSONArrayLimit;
      if (base::Error err = Read(depth + 1, out.elements.emplace_back())) return err;
      tokens_.SkipWhiteSpace();
      if (tokens_.Consume(',')) continue;
      if (tokens_.Consume(']')) return {};
      return ErrJSONArrayTerminator;
    }
  }

  base::Error ReadObject(int depth, jsonValue& out) {
    out.kind = jsonKind::kObject;
    tokens_.Consume('{');
    tokens_.SkipWhiteSpace();
    if (tokens_.Consume('}')) return {};
    // Most objects have a few members, whose names are compared with the
    // ones before; a set takes over for larger ones.
    constexpr std::size_t kLinearNames = 8;
    std::unordered_set<std::string> names;
    for (;;) {
      if (out.members.size() == kMaxJSONObjectMembers) return ErrJSONObjectLimit;
      tokens_.SkipWhiteSpace();
      jsonMember member;
      if (tokens_.Peek() != '"' || !tokens_.ReadString(&member.name)) return ErrJSONObjectName;
      if (out.members.size() < kLinearNames) {
        for (const jsonMember& m : out.members)
          if (m.name == member.name) return ErrDuplicateJSONName;
      } else {
        if (names.empty())
          for (const jsonMember& m : out.members) names.insert(m.name);
        if (names.contains(member.name)) return ErrDuplicateJSONName;
      }
      tokens_.SkipWhiteSpace();
      if (!tokens_.Consume(':')) return ErrJSONToken;
      if (base::Error err = Read(depth + 1, member.value)) return err;
      out.members.push_back(std::move(member));
      if (!names.empty()) names.insert(out.members.back().name);
      tokens_.SkipWhiteSpace();
      if (tokens_.Consume(',')) continue;
      if (tokens_.Consume('}')) return {};
      return ErrJSONObjectTerminator;
    }
  }

  JSONReader tokens_;
  IntegerRule integers_;
};

// UTF-16 code units of a valid UTF-8 text, one at a time.
class UTF16Units {
 public:
  explicit UTF16Units(std::string_view text) : text_(text) {}
  // False at the end.
  bool Next(std::uint16_t& unit) {
    if (pending_ != 0) {
      unit = pending_;
      pending_ = 0;
      return true;
    }
    if (pos_ >= text_.size()) return false;
    char32_t cp = 0;
    if (!base::DecodeUTF8(text_, pos_, cp)) cp = 0xFFFD;  // callers pass valid text
    if (cp < 0x10000) {
      unit = static_cast<std::uint16_t>(cp);
    } else {
      cp -= 0x10000;
      unit = static_cast<std::uint16_t>(0xD800 + (cp >> 10));
      pending_ = static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF));
    }
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint16_t pending_ = 0;
};

}  // namespace

int parseHex16(std::string_view text) { return cspwire::jsondetail::ParseHex4(text); }

bool validateEscapedSurrogates(std::string_view text) {
  // Only escapes can spell a surrogate: a text without one has none.
  if (text.find('\\') == std::string_view::npos) return true;
  bool inString = false;
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '"') {
      inString = !inString;
      ++i;
      continue;
    }
    if (!inString || c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return true;  // the tokenizer refuses the cut escape
    if (text[i + 1] != 'u') {
      i += 2;
      continue;
    }
    int unit = parseHex16(text.substr(i + 2));
    if (unit < 0) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 12 > text.size() || text[i + 6] != '\\' || text[i + 7] != 'u') return false;
      int low = parseHex16(text.substr(i + 8));
      if (low < 0xDC00 || low > 0xDFFF) return false;
      i += 12;
      continue;
    }
    i += 6;
  }
  return true;
}

base::Result<jsonValue> parseJSON(std::string_view text, IntegerRule integers) {
  if (text.empty() || text.size() > kMaxJSONBytes || !base::ValidUTF8(text) ||
      !validateEscapedSurrogates(text)) {
    return base::Fail(ErrBoundedIJSONRequired);
  }
  TreeReader reader(text, integers);
  jsonValue value;
  if (base::Error err = reader.Read(0, value)) return base::Fail(err);
  if (!reader.AtEnd()) return base::Fail(ErrTrailingJSON);
  return value;
}

base::Result<std::string> CanonicalizeArguments(std::string_view text) {
  base::Result<jsonValue> value = parseJSON(text);
  if (!value || value->kind != jsonKind::kObject) return base::Fail(ErrArgumentsObjectRequired);
  std::string out;
  out.reserve(text.size());
  appendJCS(out, *value);
  return out;
}

bool utf16Less(std::string_view a, std::string_view b) {
  UTF16Units x(a), y(b);
  for (;;) {
    std::uint16_t ux = 0, uy = 0;
    bool hasX = x.Next(ux);
    bool hasY = y.Next(uy);
    if (!hasX || !hasY) return !hasX && hasY;
    if (ux != uy) return ux < uy;
  }
}

void appendJCSString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string numberToJCS(double value) {
  if (value == 0) return "0";
  // The shortest digits that read back as the same double, as d.ddde±x.
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::string_view exp = sci.substr(e + 1);
  bool negativeExponent = exp.front() == '-';
  std::from_chars(exp.data() + 1, exp.data() + exp.size(), exponent);
  if (negativeExponent) exponent = -exponent;

  // ECMAScript Number::toString with k digits and the point after n of them.
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(n - 1 < 0 ? '-' : '+');
    out += std::to_string(n - 1 < 0 ? 1 - n : n - 1);
  }
  return out;
}

void appendJCS(std::string& out, jsonValue& value) {
  switch (value.kind) {
    case jsonKind::kNull:
      out += "null";
      return;
    case jsonKind::kBool:
      out += value.boolean ? "true" : "false";
      return;
    case jsonKind::kNumber:
      out += numberToJCS(value.number);
      return;
    case jsonKind::kString:
      appendJCSString(out, value.text);
      return;
    case jsonKind::kArray:
      out.push_back('[');
      for (std::size_t i = 0; i < value.elements.size(); ++i) {
        if (i > 0) out.push_back(',');
        appendJCS(out, value.elements[i]);
      }
      out.push_back(']');
      return;
    case jsonKind::kObject:
      std::sort(value.members.begin(), value.members.end(),
                [](const jsonMember& a, const jsonMember& b) { return utf16Less(a.name, b.name); });
      out.push_back('{');
      for (std::size_t i = 0; i < value.members.size(); ++i) {
        if (i > 0) out.push_back(',');
        appendJCSString(out, value.members[i].name);
        out.push_back(':');
        appendJCS(out, value.members[i].value);
      }
      out.push_back('}');
      return;
  }
}

}  // namespace cspapplication
