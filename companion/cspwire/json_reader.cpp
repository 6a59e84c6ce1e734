#include "companion/cspwire/json_reader.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <set>
#include <system_error>

#include "base/utf8.h"

namespace cspwire::jsondetail {
namespace {

bool IsWhiteSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

bool ObjectFramingValid(std::string_view data, std::size_t maximum) {
  if (data.empty() || data.size() > maximum || !base::ValidUTF8(data)) return false;
  std::size_t pos = 0;
  while (pos < data.size() && IsWhiteSpace(static_cast<unsigned char>(data[pos]))) ++pos;
  return pos < data.size() && data[pos] == '{';
}

void JSONReader::SkipWhiteSpace() {
  while (IsWhiteSpace(Peek())) ++pos_;
}

bool JSONReader::Consume(char c) {
  if (Peek() != static_cast<unsigned char>(c)) return false;
  ++pos_;
  return true;
}

bool JSONReader::ConsumeLiteral(std::string_view literal) {
  if (data_.substr(pos_, literal.size()) != literal) return false;
  pos_ += literal.size();
  return true;
}

bool JSONReader::BeginValue(int depth) {
  // The depth is checked before any caller descends, which bounds recursion.
  if (depth > kMaxDepth || budget_ == 0) return false;
  --budget_;
  SkipWhiteSpace();
  return true;
}

bool JSONReader::SkipValue(int depth) {
  switch (Peek()) {
    case '{': {
      ++pos_;
      std::set<std::string, std::less<>> names;
      std::string name;
      for (bool first = true;; first = false) {
        bool done;
        if (!NextMember(first, name, done)) return false;
        if (done) return true;
        if (!names.insert(std::move(name)).second) return false;
        if (!BeginValue(depth + 1) || !SkipValue(depth + 1)) return false;
      }
    }
    case '[':
      ++pos_;
      for (bool first = true;; first = false) {
        bool done;
        if (!NextElement(first, done)) return false;
        if (done) return true;
        if (!BeginValue(depth + 1) || !SkipValue(depth + 1)) return false;
      }
    case '"':
      return ReadString(nullptr);
    case 't':
    case 'f': {
      bool value;
      return ReadBool(value);
    }
    case 'n':
      return ConsumeNull();
    default: {
      std::string_view text;
      return ReadNumber(text);
    }
  }
}

bool JSONReader::ConsumeNull() { return ConsumeLiteral("null"); }

bool JSONReader::ReadBool(bool& value) {
  if (ConsumeLiteral("true")) {
    value = true;
    return true;
  }
  if (ConsumeLiteral("false")) {
    value = false;
    return true;
  }
  return false;
}

bool JSONReader::ReadString(std::string* value) {
  if (!Consume('"')) return false;
  if (value) {
    value->clear();
    // No decoded text is longer than its raw text: reserving that keeps the
    // value from growing, which would free a copy of its first part (the text
    // may be a caller's secret or personal data).
    value->reserve(RawStringLength());
  }
  for (;;) {
    std::size_t run = pos_;
    while (pos_ < data_.size()) {
      auto c = static_cast<unsigned char>(data_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (value) value->append(data_.substr(run, pos_ - run));
    int c = Peek();
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c != '\\') return false;  // end of input or a bare control character
    ++pos_;
    if (!ReadEscape(value)) return false;
  }
}

std::size_t JSONReader::RawStringLength() const {
  std::size_t i = pos_;
  while (i < data_.size() && data_[i] != '"') i += data_[i] == '\\' ? 2 : 1;
  return std::min(i, data_.size()) - pos_;
}

bool JSONReader::ReadEscape(std::string* value) {
  int c = Peek();
  if (c < 0) return false;
  ++pos_;
  char plain;
  switch (c) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      char32_t unit;
      if (!ReadHex4(unit)) return false;
      if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // low surrogate first
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        char32_t low;
        if (!ConsumeLiteral("\\u") || !ReadHex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      }
      if (value) base::AppendUTF8(*value, unit);
      return true;
    }
    default:
      return false;
  }
  if (value) value->push_back(plain);
  return true;
}

bool JSONReader::ReadHex4(char32_t& unit) {
  const int value = ParseHex4(data_.substr(pos_));
  if (value < 0) return false;
  unit = static_cast<char32_t>(value);
  pos_ += 4;
  return true;
}

int ParseHex4(std::string_view text) {
  if (text.size() < 4) return -1;
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    value = value << 4 | digit;
  }
  return value;
}

bool JSONReader::ReadNumber(std::string_view& text) {
  std::size_t start = pos_;
  Consume('-');
  if (Consume('0')) {
    // A leading zero stands alone; a following digit is left for the caller to refuse.
  } else if (Peek() >= '1' && Peek() <= '9') {
    while (IsDigit(Peek())) ++pos_;
  } else {
    return false;
  }
  if (Consume('.')) {
    if (!IsDigit(Peek())) return false;
    while (IsDigit(Peek())) ++pos_;
  }
  if (Consume('e') || Consume('E')) {
    if (!Consume('+')) Consume('-');
    if (!IsDigit(Peek())) return false;
    while (IsDigit(Peek())) ++pos_;
  }
  text = TextFrom(start);
  return true;
}

bool JSONReader::BeginObject() { return Consume('{'); }

bool JSONReader::NextMember(bool first, std::string& name, bool& done) {
  SkipWhiteSpace();
  if (Consume('}')) {
    done = true;
    return true;
  }
  done = false;
  if (!first) {
    if (!Consume(',')) return false;
    SkipWhiteSpace();
  }
  if (!ReadString(&name)) return false;
  SkipWhiteSpace();
  return Consume(':');
}

bool JSONReader::BeginArray() { return Consume('['); }

bool JSONReader::NextElement(bool first, bool& done) {
  SkipWhiteSpace();
  if (Consume(']')) {
    done = true;
    return true;
  }
  done = false;
  return first || Consume(',');
}

bool JSONReader::AtEnd() {
  SkipWhiteSpace();
  return pos_ == data_.size();
}

bool ParseInteger(std::string_view text, bool& negative, std::uint64_t& magnitude) {
  negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty()) return false;
  magnitude = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (!IsDigit(static_cast<unsigned char>(c))) return false;  // fraction or exponent
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (kMax - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  return true;
}

bool ParseDouble(std::string_view text, double& value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end;
}

}  // namespace cspwire::jsondetail
