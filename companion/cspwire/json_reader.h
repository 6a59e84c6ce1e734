// The token reader behind json.h: syntax, depth and value budget, string
// escapes, and the check of values that no typed member interprets. Used only by
// json.h's templates; not an interface of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cspwire::jsondetail {

inline constexpr int kMaxDepth = 16;
inline constexpr std::size_t kMaxValues = 2048;

// True when `data` is 1 to `maximum` bytes of valid UTF-8 whose first byte after
// white space is "{".
bool ObjectFramingValid(std::string_view data, std::size_t maximum);

// The value of the four hexadecimal digits (either case) at the start of
// `text`, or -1 when there are fewer than four or one is not a digit.
int ParseHex4(std::string_view text);

// Reads one JSON text front to back. Every operation returns false at the first
// syntax or bound violation, and the reader is then abandoned.
class JSONReader {
 public:
  // `budget` is the number of values BeginValue may begin in all.
  explicit JSONReader(std::string_view data, std::size_t budget = kMaxValues,
                      bool laterMemberWins = false)
      : data_(data), budget_(budget), laterMemberWins_(laterMemberWins) {}

  // Whether a record member that reaches a field already filled replaces it
  // (JSONRepeatedMember::kLaterWins) instead of being refused.
  bool LaterMemberWins() const { return laterMemberWins_; }

  // Starts a value at `depth`: takes one unit of the value budget, refuses a
  // depth beyond kMaxDepth or an exhausted budget, and skips white space to the
  // value's first byte. Called once for every value, before anything is read.
  bool BeginValue(int depth);

  // Checks the value just begun at `depth` and moves past it, keeping nothing:
  // nested values are begun (and counted) in turn, member names of every
  // object are compared after escape processing.
  bool SkipValue(int depth);

  // Value readers, each at the first byte of a begun value.
  bool ConsumeNull();  // true (and consumed) when the value is null; never fails
  bool ReadBool(bool& value);
  bool ReadString(std::string* value);  // decoded; nullptr only checks
  bool ReadNumber(std::string_view& text);

  // Objects: BeginObject consumes "{". Each NextMember call then either reads
  // "}" (done) or, after the first member, ",", and then the decoded member
  // name and ":"; the caller begins and reads the member's value next.
  bool BeginObject();
  bool NextMember(bool first, std::string& name, bool& done);

  // Arrays: as for objects, with "]" and no names.
  bool BeginArray();
  bool NextElement(bool first, bool& done);

  // True when only white space remains.
  bool AtEnd();

  // Single bytes, for a caller that walks containers itself: the next byte
  // (-1 at the end), white space skipped, one expected byte consumed.
  int Peek() const { return pos_ < data_.size() ? static_cast<unsigned char>(data_[pos_]) : -1; }
  void SkipWhiteSpace();
  bool Consume(char c);

  std::size_t Position() const { return pos_; }
  std::string_view TextFrom(std::size_t start) const { return data_.substr(start, pos_ - start); }

 private:
  bool ConsumeLiteral(std::string_view literal);
  bool ReadEscape(std::string* value);
  // Bytes from here to the closing quote of the string being read (or to the
  // end of the input).
  std::size_t RawStringLength() const;
  bool ReadHex4(char32_t& unit);

  std::string_view data_;
  std::size_t pos_ = 0;
  std::size_t budget_;
  bool laterMemberWins_ = false;
};

// Splits the text of a JSON number that has no fraction and no exponent into
// sign and magnitude; false otherwise or when the magnitude exceeds 64 bits.
bool ParseInteger(std::string_view text, bool& negative, std::uint64_t& magnitude);

// The double nearest to the text of a JSON number; false when the value
// overflows or underflows a double.
bool ParseDouble(std::string_view text, double& value);

}  // namespace cspwire::jsondetail
