// The application layer's general JSON writer, for the documents the
// companion itself writes (failed-call documents, results, receipts).
//
// Not RFC 8785 (json.h): strings are written as base/json_string.h writes
// them, which escapes "<", ">", "&", U+2028 and U+2029 as \u003c, \u003e,
// \u0026, \u2028 and \u2029 besides the quote, the backslash and the control
// characters (\b, \f, \n, \r, \t by name, the rest as \u00xx), so a document
// can sit inside markup unchanged, and writes a byte of invalid UTF-8 as
// U+FFFD; members of an object are written in ascending byte order of their
// names; a raw member is written compact with its own order kept. Absent
// lists and maps are written as null and optional members are left out when
// empty, by the caller's choice of what to add.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_string.h"

namespace cspapplication {

// Appends `text` as a JSON string (base/json_string.h).
using base::AppendJSONString;

// Appends the JSON text `raw` (already accepted by parseJSON) without white
// space outside strings and with the writer's string escapes.
void AppendCompactJSON(std::string& out, std::string_view raw);

// One object whose members are collected and then written sorted by name.
class JSONObjectWriter {
 public:
  void String(std::string_view name, std::string_view value);
  void Bool(std::string_view name, bool value);
  void Uint(std::string_view name, unsigned long long value);
  void Null(std::string_view name);
  // A JSON value already written (an object built by another writer) or raw
  // JSON text to compact.
  void Value(std::string_view name, std::string value);
  void Raw(std::string_view name, std::string_view raw);

  std::string Finish();

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

}  // namespace cspapplication
