// Lenient ("classic") JSON, for the programs that talk to outside programs
// which read and write JSON with the common lenient conventions: the platform
// host's session descriptor, native session file and request protocol, and
// the virtual file bridge's file service calls.
//
// Reading (ReadClassicJSON, ReadClassicObject):
//   - one JSON value, white space (space, tab, line feed, carriage return)
//     around it; anything else after it is an error;
//   - repeated member names are allowed; every occurrence is kept in reading
//     order and a lookup finds the last one, so the last one wins;
//   - numbers follow the JSON grammar and become doubles (one that overflows a
//     double is an error; one that underflows reads as zero);
//   - strings: invalid UTF-8 reads as U+FFFD (one per offending byte), an
//     unpaired surrogate escape as U+FFFD; a raw control character below 0x20
//     is an error;
//   - nesting deeper than kClassicJSONMaxDepth arrays and objects is an error;
//   - unknown members are simply kept.
//
// Writing (WriteClassicJSON):
//   - object members sorted by name (byte order) at every level, each name once
//     with its last value; no white space;
//   - strings as json_string.h writes them: '"', '\\', \b \f \n \r \t, other
//     control characters as \u00xx, and "<" ">" "&" U+2028 U+2029 as \u003c
//     \u003e \u0026 \u2028 \u2029 escaped; a byte of invalid UTF-8 is written
//     as U+FFFD (its UTF-8), as the reader reads it;
//   - numbers as the shortest decimal text that reads back to the same double:
//     plain digits where 1e-6 <= |x| < 1e21 (so 1.0 is "1" and 1e20 is
//     "100000000000000000000"), otherwise the exponent form ("1e+21",
//     "1e-7"); NaN and infinities cannot be written.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace base {

inline constexpr std::size_t kClassicJSONMaxDepth = 1000;

// Every reading failure wraps one of these (base::Is finds them).
inline const FixedError ErrClassicJSONSyntax{"invalid JSON text"};
inline const FixedError ErrClassicJSONNotObject{"JSON text is not an object"};
inline const FixedError ErrClassicJSONTooDeep{"JSON text is nested too deeply"};
inline const FixedError ErrClassicJSONNumberRange{"JSON number is out of range"};
// Writing a NaN or an infinity.
inline const FixedError ErrClassicJSONUnsupportedNumber{
    "JSON cannot represent a non-finite number"};

class ClassicValue;
struct ClassicMember;
using ClassicArray = std::vector<ClassicValue>;

// How a member name is looked up.
enum class ClassicMatch {
  kExact,       // byte for byte
  kIgnoreCase,  // letters compared without regard to case (ASCII letters, with
                // U+212A KELVIN SIGN as k and U+017F LONG S as s, the two other
                // characters that fold to them); everything else exactly
};

// An object: its members in reading (or setting) order, repeated names kept.
class ClassicObject {
 public:
  ClassicObject();
  ClassicObject(const ClassicObject&);
  ClassicObject(ClassicObject&&) noexcept;
  ClassicObject& operator=(const ClassicObject&);
  ClassicObject& operator=(ClassicObject&&) noexcept;
  ~ClassicObject();

  // The value of the last member whose name matches, or nullptr.
  const ClassicValue* Find(std::string_view name, ClassicMatch match = ClassicMatch::kExact) const;
  ClassicValue* Find(std::string_view name, ClassicMatch match = ClassicMatch::kExact);

  // Replaces every member named exactly `name` by one member at the end.
  void Set(std::string name, ClassicValue value);
  // Removes every member named exactly `name`; false when there was none.
  bool Erase(std::string_view name);

  // All members in order, repeated names included.
  const std::vector<ClassicMember>& Members() const { return members_; }
  std::vector<ClassicMember>& Members() { return members_; }
  // The distinct names, sorted by bytes.
  std::vector<std::string> SortedNames() const;

  friend bool operator==(const ClassicObject&, const ClassicObject&);

 private:
  std::vector<ClassicMember> members_;
};

class ClassicValue {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  ClassicValue() = default;  // null
  static ClassicValue Null() { return ClassicValue(); }
  static ClassicValue Bool(bool b);
  static ClassicValue Number(double d);
  static ClassicValue String(std::string s);
  static ClassicValue Array(ClassicArray a);
  static ClassicValue Object(ClassicObject o);

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }

  // The held value when it has that kind, else nullptr.
  const bool* AsBool() const { return std::get_if<bool>(&value_); }
  const double* AsNumber() const { return std::get_if<double>(&value_); }
  const std::string* AsString() const { return std::get_if<std::string>(&value_); }
  const ClassicArray* AsArray() const { return std::get_if<ClassicArray>(&value_); }
  const ClassicObject* AsObject() const { return std::get_if<ClassicObject>(&value_); }
  std::string* AsString() { return std::get_if<std::string>(&value_); }
  ClassicArray* AsArray() { return std::get_if<ClassicArray>(&value_); }
  ClassicObject* AsObject() { return std::get_if<ClassicObject>(&value_); }

  // Lenient field reads: the value when it has that kind, else `fallback`
  // (a missing or mistyped member leaves its field empty).
  std::string StringOr(std::string_view fallback = {}) const;
  double NumberOr(double fallback = 0) const;
  bool BoolOr(bool fallback = false) const;

  friend bool operator==(const ClassicValue&, const ClassicValue&) = default;

 private:
  std::variant<std::monostate, bool, double, std::string, ClassicArray, ClassicObject> value_;
};

struct ClassicMember {
  std::string name;
  ClassicValue value;
  friend bool operator==(const ClassicMember&, const ClassicMember&) = default;
};

// Reads one JSON value of any kind.
std::expected<ClassicValue, Error> ReadClassicJSON(std::string_view text);
// Reads one JSON object; any other value (null included) is ErrClassicJSONNotObject.
std::expected<ClassicObject, Error> ReadClassicObject(std::string_view text);

// Writes the value with the rules above. Fails only with
// ErrClassicJSONUnsupportedNumber.
std::expected<std::string, Error> WriteClassicJSON(const ClassicValue& value);
std::expected<std::string, Error> WriteClassicJSON(const ClassicObject& object);

// The number text alone (shortest round trip, as above); finite numbers only.
std::string FormatClassicNumber(double d);

// Case-insensitive name equality as ClassicMatch::kIgnoreCase compares.
bool ClassicNamesEqualFold(std::string_view a, std::string_view b);

}  // namespace base
