// The strict reading of dialog data: the depth pass, then the project's strict
// reader into a record. Not an interface of its own.
#pragma once

#include <string>
#include <string_view>

#include "companion/csplocalaccess/dialog.h"
#include "companion/cspwire/json.h"

namespace csplocalaccess::internal {

// False when a value of `data` lies deeper than kMaxDialogDepth (the
// top-level value at depth 0). Reads bytes only: strings are skipped, and the
// syntax is left to the reader that follows, so on well-formed JSON the answer
// is exact and on any other text nothing is lost.
bool WithinDialogDepth(std::string_view data);

// 1 to kMaxDialogBytes bytes, within the depth, then one strict object into
// `record`: unknown members refused, member names distinct in every object
// after unescaping (raw values included), names matched exactly or else
// ignoring letter case, nothing but white space after it.
template <cspwire::JSONObjectTarget T>
bool ReadDialogObject(std::string_view data, T& record) {
  if (data.empty() || data.size() > kMaxDialogBytes || !WithinDialogDepth(data)) return false;
  // Every value takes at least one byte: the input bounds the value count.
  return !cspwire::DecodeJSONObjectWithin(data, kMaxDialogBytes, data.size(), record);
}

// `raw` (one well-formed JSON value) without white space between tokens, and
// with "<", ">", "&", U+2028 and U+2029 inside its strings escaped as the
// project's writer escapes them.
std::string CompactJSON(std::string_view raw);

}  // namespace csplocalaccess::internal
