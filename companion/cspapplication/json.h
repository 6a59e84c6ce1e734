// Bounded I-JSON (RFC 7493) reading and RFC 8785 canonical JSON.
//
// parseJSON is the first gate of every JSON payload of the application
// protocol: it reads one value of any kind into a tree under the I-JSON bounds
// below and reports each kind of refusal with its own fixed error.
// CanonicalizeArguments turns an arguments object into the RFC 8785 bytes that
// the canonical request digest hashes (digest.h).
//
// One tokenizer, two readers. The tokens (strings with their escapes, number
// texts, literals) come from the project's strict JSON reader
// (companion/cspwire/json_reader.h); the container walk is this file's own
// because its rules are not that reader's:
//   - any value at the top, not only an object;
//   - per container bounds (1024 elements, 128 members) instead of one budget
//     of 2048 values for the whole text;
//   - containers stand at depth 0 to 15 (at most 16 levels), scalars at 16;
//   - a number too small for a double reads as zero instead of being refused;
//   - each refusal has its own text instead of one value for all.
// Both compare member names after unescaping, without normalisation, and both
// refuse lone surrogate escapes. The typed decoding that follows parseJSON
// (strict payload decoding, payload.h) is the cspwire reader's, given a value
// budget that cannot bind before this reader's bounds do.
//
// Canonical form (appendJCS): no white space; object members sorted by the
// UTF-16 code units of their names (utf16Less: not UTF-8 byte order, which
// puts U+1F600 after U+FF61); strings escape only the quote, the backslash and
// the characters below U+0020 (\b \t \n \f \r by name, the rest as \u00xx);
// numbers in the ECMAScript form (numberToJCS). This is not the application
// layer's general JSON writer (writer.h), whose escapes and member rules
// differ.
//
// Exact integers. parseJSON reads numbers as doubles, and the canonical bytes
// are what reaches a service, so an integer literal that no double holds
// (9007199254740993) would reach it changed. kExactIntegers refuses such a
// literal (a number with no fraction and no exponent) with ErrIJSONNumber; it
// is for text as a controller sent it. The default leaves it alone, as the
// re-read of canonical text must: RFC 8785 writes 2^60 as 1152921504606847000,
// an integer literal that reads back as the same double but not exactly.
//
//   auto canonical = cspapplication::CanonicalizeArguments(R"({"b":1,"a":[1e2]})");
//   // *canonical == R"({"a":[100],"b":1})"
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cspapplication {

inline constexpr std::size_t kMaxJSONBytes = 60000;
inline constexpr int kMaxJSONContainerDepth = 16;  // containers at depth 0 to 15
inline constexpr std::size_t kMaxJSONArrayElements = 1024;
inline constexpr std::size_t kMaxJSONObjectMembers = 128;

inline const base::FixedError ErrBoundedIJSONRequired{"bounded I-JSON required"};
inline const base::FixedError ErrTrailingJSON{"trailing JSON rejected"};
inline const base::FixedError ErrJSONToken{"JSON token rejected"};
inline const base::FixedError ErrIJSONNumber{"I-JSON number rejected"};
inline const base::FixedError ErrJSONNesting{"JSON nesting limit exceeded"};
inline const base::FixedError ErrJSONArrayLimit{"JSON array limit exceeded"};
inline const base::FixedError ErrJSONArrayTerminator{"JSON array terminator rejected"};
inline const base::FixedError ErrJSONObjectLimit{"JSON object limit exceeded"};
inline const base::FixedError ErrJSONObjectName{"JSON object name rejected"};
inline const base::FixedError ErrDuplicateJSONName{"duplicate JSON object name rejected"};
inline const base::FixedError ErrJSONObjectTerminator{"JSON object terminator rejected"};
inline const base::FixedError ErrArgumentsObjectRequired{
    "bounded I-JSON arguments object required"};

enum class jsonKind { kNull, kBool, kNumber, kString, kArray, kObject };

struct jsonMember;

// One parsed value; only the fields of its kind are meaningful. A tree owned by
// the caller: nothing is shared.
struct jsonValue {
  jsonKind kind = jsonKind::kNull;
  bool boolean = false;
  double number = 0;
  std::string numberText;           // a number's text exactly as read
  std::string text;                 // UTF-8, escapes resolved
  std::vector<jsonValue> elements;  // array
  std::vector<jsonMember> members;  // object, in the order read
};

struct jsonMember {
  std::string name;
  jsonValue value;
};

enum class IntegerRule {
  kNearestDouble,  // every number reads as its nearest double
  kExactIntegers,  // an integer literal must be held exactly by that double
};

// Reads `text` as one bounded I-JSON value followed by nothing but white
// space. Errors: ErrBoundedIJSONRequired (empty, over 60000 bytes, invalid
// UTF-8, a lone or unpaired surrogate escape), ErrJSONToken, ErrIJSONNumber
// (beyond the double range, or inexact under kExactIntegers), ErrJSONNesting,
// ErrJSONArrayLimit, ErrJSONArrayTerminator, ErrJSONObjectLimit,
// ErrJSONObjectName, ErrDuplicateJSONName, ErrJSONObjectTerminator,
// ErrTrailingJSON.
base::Result<jsonValue> parseJSON(std::string_view text,
                                  IntegerRule integers = IntegerRule::kNearestDouble);

// The RFC 8785 bytes of the object in `text`; ErrArgumentsObjectRequired when
// the text does not read or is not an object.
base::Result<std::string> CanonicalizeArguments(std::string_view text);

// Appends the canonical form of `value`, sorting the members of every object
// in place.
void appendJCS(std::string& out, jsonValue& value);
void appendJCSString(std::string& out, std::string_view text);

// The ECMAScript form of a finite double ("0" for both zeros).
std::string numberToJCS(double value);

// Member order: UTF-16 code units compared as unsigned 16-bit numbers, a prefix
// first. Both names must be valid UTF-8.
bool utf16Less(std::string_view a, std::string_view b);

// The surrogate scan over raw text: every \u escape of a high surrogate is
// followed at once by one of a low surrogate, and no low one stands alone.
bool validateEscapedSurrogates(std::string_view text);

// The value of four hexadecimal digits (either case) at the start of `text`,
// or -1.
int parseHex16(std::string_view text);

}  // namespace cspapplication
