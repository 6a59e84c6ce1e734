#include "base/classic_json.h"

#include <fmt/format.h>
#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/json_string.h"
#include "base/utf8.h"

namespace base {

// ---- ClassicObject ----

ClassicObject::ClassicObject() = default;
ClassicObject::ClassicObject(const ClassicObject&) = default;
ClassicObject::ClassicObject(ClassicObject&&) noexcept = default;
ClassicObject& ClassicObject::operator=(const ClassicObject&) = default;
ClassicObject& ClassicObject::operator=(ClassicObject&&) noexcept = default;
ClassicObject::~ClassicObject() = default;

const ClassicValue* ClassicObject::Find(std::string_view name, ClassicMatch match) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    bool same =
        match == ClassicMatch::kExact ? it->name == name : ClassicNamesEqualFold(it->name, name);
    if (same) return &it->value;
  }
  return nullptr;
}

ClassicValue* ClassicObject::Find(std::string_view name, ClassicMatch match) {
  return const_cast<ClassicValue*>(std::as_const(*this).Find(name, match));
}

void ClassicObject::Set(std::string name, ClassicValue value) {
  Erase(name);
  members_.push_back(ClassicMember{std::move(name), std::move(value)});
}

bool ClassicObject::Erase(std::string_view name) {
  auto removed = std::erase_if(members_, [&](const ClassicMember& m) { return m.name == name; });
  return removed != 0;
}

std::vector<std::string> ClassicObject::SortedNames() const {
  std::vector<std::string> names;
  names.reserve(members_.size());
  for (const auto& m : members_) names.push_back(m.name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

bool operator==(const ClassicObject& a, const ClassicObject& b) { return a.members_ == b.members_; }

// ---- ClassicValue ----

ClassicValue ClassicValue::Bool(bool b) {
  ClassicValue v;
  v.value_ = b;
  return v;
}
ClassicValue ClassicValue::Number(double d) {
  ClassicValue v;
  v.value_ = d;
  return v;
}
ClassicValue ClassicValue::String(std::string s) {
  ClassicValue v;
  v.value_ = std::move(s);
  return v;
}
ClassicValue ClassicValue::Array(ClassicArray a) {
  ClassicValue v;
  v.value_ = std::move(a);
  return v;
}
ClassicValue ClassicValue::Object(ClassicObject o) {
  ClassicValue v;
  v.value_ = std::move(o);
  return v;
}

std::string ClassicValue::StringOr(std::string_view fallback) const {
  if (const auto* s = AsString()) return *s;
  return std::string(fallback);
}
double ClassicValue::NumberOr(double fallback) const {
  if (const auto* d = AsNumber()) return *d;
  return fallback;
}
bool ClassicValue::BoolOr(bool fallback) const {
  if (const auto* b = AsBool()) return *b;
  return fallback;
}

// ---- names ----

namespace {

// The folded form of one code point for name comparison.
char32_t FoldForName(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c - U'A' + U'a';
  if (c == U'\u212A') return U'k';
  if (c == U'\u017F') return U's';
  return c;
}

}  // namespace

bool ClassicNamesEqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ca, cb;
    std::size_t pi = i, pj = j;
    if (!DecodeUTF8(a, i, ca)) {
      ca = 0x110000u + static_cast<unsigned char>(a[pi]);  // a raw byte, equal only to itself
      i = pi + 1;
    }
    if (!DecodeUTF8(b, j, cb)) {
      cb = 0x110000u + static_cast<unsigned char>(b[pj]);
      j = pj + 1;
    }
    if (FoldForName(ca) != FoldForName(cb)) return false;
  }
  return i == a.size() && j == b.size();
}

// ---- reading ----

namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::expected<ClassicValue, Error> Document() {
    SkipSpace();
    auto value = Value(0);
    if (!value) return value;
    SkipSpace();
    if (pos_ != text_.size()) return Syntax("data after the top-level value");
    return value;
  }

 private:
  std::unexpected<Error> Syntax(std::string_view what) const {
    return Fail(Wrap(ErrClassicJSONSyntax, fmt::format("{} at offset {}", what, pos_)));
  }

  void SkipSpace() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool Literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  std::expected<ClassicValue, Error> Value(std::size_t depth) {
    if (pos_ >= text_.size()) return Syntax("unexpected end of text");
    char c = text_[pos_];
    switch (c) {
      case '{':
        return ObjectValue(depth + 1);
      case '[':
        return ArrayValue(depth + 1);
      case '"': {
        auto s = StringValue();
        if (!s) return std::unexpected(s.error());
        return ClassicValue::String(std::move(*s));
      }
      case 't':
        if (Literal("true")) return ClassicValue::Bool(true);
        return Syntax("invalid literal");
      case 'f':
        if (Literal("false")) return ClassicValue::Bool(false);
        return Syntax("invalid literal");
      case 'n':
        if (Literal("null")) return ClassicValue::Null();
        return Syntax("invalid literal");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return NumberValue();
        return Syntax("invalid character looking for a value");
    }
  }

  std::expected<ClassicValue, Error> ObjectValue(std::size_t depth) {
    if (depth > kClassicJSONMaxDepth)
      return Fail(Wrap(ErrClassicJSONTooDeep, fmt::format("at offset {}", pos_)));
    ++pos_;  // '{'
    ClassicObject object;
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return ClassicValue::Object(std::move(object));
    }
    for (;;) {
      SkipSpace();
      if (pos_ >= text_.size() || text_[pos_] != '"') return Syntax("member name expected");
      auto name = StringValue();
      if (!name) return std::unexpected(name.error());
      SkipSpace();
      if (pos_ >= text_.size() || text_[pos_] != ':') return Syntax("':' expected");
      ++pos_;
      SkipSpace();
      auto value = Value(depth);
      if (!value) return value;
      object.Members().push_back(ClassicMember{std::move(*name), std::move(*value)});
      SkipSpace();
      if (pos_ >= text_.size()) return Syntax("unexpected end of text");
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] == '}') {
        ++pos_;
        return ClassicValue::Object(std::move(object));
      }
      return Syntax("',' or '}' expected");
    }
  }

  std::expected<ClassicValue, Error> ArrayValue(std::size_t depth) {
    if (depth > kClassicJSONMaxDepth)
      return Fail(Wrap(ErrClassicJSONTooDeep, fmt::format("at offset {}", pos_)));
    ++pos_;  // '['
    ClassicArray array;
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return ClassicValue::Array(std::move(array));
    }
    for (;;) {
      SkipSpace();
      auto value = Value(depth);
      if (!value) return value;
      array.push_back(std::move(*value));
      SkipSpace();
      if (pos_ >= text_.size()) return Syntax("unexpected end of text");
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] == ']') {
        ++pos_;
        return ClassicValue::Array(std::move(array));
      }
      return Syntax("',' or ']' expected");
    }
  }

  std::expected<ClassicValue, Error> NumberValue() {
    std::size_t start = pos_;
    auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
    if (text_[pos_] == '-') ++pos_;
    if (!digit()) return Syntax("digit expected");
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!digit()) return Syntax("digit expected after '.'");
      while (digit()) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digit()) return Syntax("digit expected in exponent");
      while (digit()) ++pos_;
    }
    // The grammar is checked; strtod in the C locale turns it into the nearest
    // double (zero on underflow, infinity on overflow).
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    std::string digits(text_.substr(start, pos_ - start));
    double d = strtod_l(digits.c_str(), nullptr, cLocale);
    if (std::isinf(d))
      return Fail(
          Wrap(ErrClassicJSONNumberRange, fmt::format("number {} at offset {}", digits, start)));
    return ClassicValue::Number(d);
  }

  // Four hex digits at pos_; advances past them.
  bool Hex4(char32_t& out) {
    if (text_.size() - pos_ < 4) return false;
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char h = text_[pos_ + i];
      v <<= 4;
      if (h >= '0' && h <= '9') {
        v |= static_cast<char32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v |= static_cast<char32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v |= static_cast<char32_t>(h - 'A' + 10);
      } else {
        return false;
      }
    }
    pos_ += 4;
    out = v;
    return true;
  }

  std::expected<std::string, Error> StringValue() {
    ++pos_;  // '"'
    std::string out;
    for (;;) {
      if (pos_ >= text_.size()) return Syntax("unterminated string");
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return Syntax("control character in string");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= text_.size()) return Syntax("unterminated string");
        char e = text_[pos_++];
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            char32_t cp;
            if (!Hex4(cp)) return Syntax("invalid \\u escape");
            if (cp >= 0xD800 && cp < 0xDC00) {
              // A high surrogate pairs only with an escaped low one right after it.
              std::size_t save = pos_;
              char32_t low;
              if (text_.substr(pos_, 2) == "\\u" && (pos_ += 2, Hex4(low)) && low >= 0xDC00 &&
                  low < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              } else {
                pos_ = save;
                cp = 0xFFFD;
              }
            } else if (cp >= 0xDC00 && cp < 0xE000) {
              cp = 0xFFFD;
            }
            AppendUTF8(out, cp);
            break;
          }
          default:
            --pos_;
            return Syntax("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        // The run of plain ASCII up to the next quote, escape, control or
        // non-ASCII byte, appended at once.
        std::size_t end = pos_ + 1;
        // Eight bytes at a time while none of them ends the run.
        constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
        const auto zeroByte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
        while (end + 8 <= text_.size()) {
          std::uint64_t w;
          std::memcpy(&w, text_.data() + end, 8);
          if (((w | (w - 0x20 * kOnes) | zeroByte(w ^ ('"' * kOnes)) |
                zeroByte(w ^ ('\\' * kOnes))) &
               kHigh) != 0)
            break;
          end += 8;
        }
        while (end < text_.size()) {
          const unsigned char d = static_cast<unsigned char>(text_[end]);
          if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80) break;
          ++end;
        }
        out.append(text_.data() + pos_, end - pos_);
        pos_ = end;
        continue;
      }
      std::size_t p = pos_;
      char32_t cp;
      if (DecodeUTF8(text_, p, cp)) {
        out.append(text_.substr(pos_, p - pos_));
        pos_ = p;
      } else {
        AppendUTF8(out, 0xFFFD);
        ++pos_;
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<ClassicValue, Error> ReadClassicJSON(std::string_view text) {
  return Reader(text).Document();
}

std::expected<ClassicObject, Error> ReadClassicObject(std::string_view text) {
  auto value = ReadClassicJSON(text);
  if (!value) return std::unexpected(value.error());
  auto* object = value->AsObject();
  if (object == nullptr) return Fail(ErrClassicJSONNotObject);
  return std::move(*object);
}

// ---- writing ----

std::string FormatClassicNumber(double d) {
  // The shortest digits that read back, from the scientific form; fixed
  // notation pads them with zeros rather than showing the double's exact
  // binary expansion (2^60 is "1152921504606847000").
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(exponent < 0 ? -exponent : exponent);
    return out;
  }
  if (a == 0) return out + "0";
  int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

namespace {

Error WriteValue(std::string& out, const ClassicValue& v);

Error WriteObject(std::string& out, const ClassicObject& o) {
  // Sorted by name, keeping reading order among repeats so that the last of
  // each run is the member that wins.
  // (Pointers into one vector compare by position.)
  std::vector<const ClassicMember*> order;
  order.reserve(o.Members().size());
  for (const auto& m : o.Members()) order.push_back(&m);
  std::sort(order.begin(), order.end(), [](const ClassicMember* a, const ClassicMember* b) {
    int c = a->name.compare(b->name);
    return c != 0 ? c < 0 : a < b;
  });
  out.push_back('{');
  bool first = true;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i + 1]->name == order[i]->name) continue;
    if (!first) out.push_back(',');
    first = false;
    AppendJSONString(out, order[i]->name);
    out.push_back(':');
    if (Error err = WriteValue(out, order[i]->value)) return err;
  }
  out.push_back('}');
  return {};
}

Error WriteValue(std::string& out, const ClassicValue& v) {
  switch (v.kind()) {
    case ClassicValue::Kind::kNull:
      out += "null";
      return {};
    case ClassicValue::Kind::kBool:
      out += *v.AsBool() ? "true" : "false";
      return {};
    case ClassicValue::Kind::kNumber: {
      double d = *v.AsNumber();
      if (!std::isfinite(d)) return ErrClassicJSONUnsupportedNumber;
      out += FormatClassicNumber(d);
      return {};
    }
    case ClassicValue::Kind::kString:
      AppendJSONString(out, *v.AsString());
      return {};
    case ClassicValue::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : *v.AsArray()) {
        if (!first) out.push_back(',');
        first = false;
        if (Error err = WriteValue(out, item)) return err;
      }
      out.push_back(']');
      return {};
    }
    case ClassicValue::Kind::kObject:
      return WriteObject(out, *v.AsObject());
  }
  return {};
}

}  // namespace

std::expected<std::string, Error> WriteClassicJSON(const ClassicValue& value) {
  std::string out;
  if (Error err = WriteValue(out, value)) return Fail(err);
  return out;
}

std::expected<std::string, Error> WriteClassicJSON(const ClassicObject& object) {
  std::string out;
  if (Error err = WriteObject(out, object)) return Fail(err);
  return out;
}

}  // namespace base
