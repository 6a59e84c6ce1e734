// The JSON writer for bytes that are hashed, signed or compared.
//
// Frames, their additional authenticated data, handshake bindings, offers,
// dialog messages, receipts and the update policy are all compared as bytes
// by a peer that builds the same text from the same values, so there is one
// writer and one form:
//   - compact: no white space anywhere;
//   - members in the order the caller writes them (the declared order), never
//     sorted;
//   - integers in decimal, without sign for unsigned values, "-" for negative;
//   - strings as base/json_string.h writes them: in double quotes; `"` and `\`
//     escaped with a backslash; the short escapes \b \f \n \r \t; every other
//     control character U+0000..U+001F as \u00 and two lower-case hexadecimal
//     digits; "<", ">" and "&" as \u003c, \u003e and \u0026; U+2028 and U+2029
//     as \u2028 and \u2029; everything else (U+007F and all other non-ASCII
//     characters included) as its UTF-8; a byte that does not begin a
//     well-formed UTF-8 sequence replaced by U+FFFD, written as its UTF-8
//     (EF BF BD), one U+FFFD per such byte.
//
// Usage:
//
//   std::string out;
//   cspwire::JSONWriter w(out);
//   w.BeginObject();
//   w.Key("kind");  w.String("offer");
//   w.Key("seq");   w.Uint(7);
//   w.Key("names"); w.BeginArray(); w.String("a"); w.String("b"); w.EndArray();
//   w.EndObject();
//   // out == R"({"kind":"offer","seq":7,"names":["a","b"]})"
//
// The writer appends to the caller's string and inserts the commas and colons;
// the caller writes a well-formed sequence (a Key before each member value,
// every Begin closed by its End). It keeps no copy of what it writes, so a
// caller that writes secret material wipes its own string. Not safe for
// concurrent use; the free function is.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_string.h"

namespace cspwire {

// Appends `text` as one JSON string (quotes included) in the form above.
using base::AppendJSONString;

class JSONWriter {
 public:
  explicit JSONWriter(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();

  // The name of the next member of the enclosing object.
  void Key(std::string_view name);

  void String(std::string_view text);
  void Int(std::int64_t value);
  void Uint(std::uint64_t value);
  void Bool(bool value);
  void Null();
  // One value that is already JSON in the form above (a caller's compacted
  // raw member), appended as it is.
  void Raw(std::string_view json);

  // An array of texts.
  void StringArray(std::span<const std::string> texts);

 private:
  // Writes the comma that separates this value from the one before it.
  void beforeValue();

  std::string& out_;
  std::vector<bool> firstInContainer_;
  bool afterKey_ = false;
};

}  // namespace cspwire
