// The schema checker: a fixed subset of JSON Schema draft 2020-12 over
// bounded JSON, for call arguments, closed responses and the contract
// document (contract.json, compiled in like the registry).
//
// Reading. Payloads and schemas are read with the application layer's bounded
// I-JSON reader (cspapplication::parseJSON: 60000 bytes, 16 nested
// containers, 1024 elements, 128 members, no duplicate names, paired
// surrogate escapes only), which keeps each number's text. Two differences
// from a reader of its own: its inner error texts are the application
// layer's (the entry points here report only their own fixed texts, so no
// caller sees them), and a number too small for a double reads (as zero, with
// its text kept) rather than being refused; only magnitudes beyond the double
// range are refused.
//
// Checking. Only local "#/$defs/" references, resolved against the definition
// map given; a "$ref" decides alone. "type" is a single string; boolean
// schemas are refused. Numbers compare as exact rationals of their text,
// never in floating point; "integer" also bounds the value to plus or minus
// 2^53-1. "pattern" is an unanchored RE2 search. "format" knows only
// "date-time" (RFC 3339 with an upper-case "T"). Count limits apply only when
// written as plain decimal integers (5.0 is not applied). Ignored:
// "multipleOf", "default", "description", "readOnly" and every keyword not
// named in schema.cpp. The walk stops at level 64, which also ends reference
// cycles.
//
// State: the built-in contract document, read once, on first use; and two
// process-wide caches, of parsed schema texts (the registry's and the
// contract's definitions, as the checks above name them) and of compiled
// patterns, each keyed by the whole text, so an entry answers only for the
// text it was made from. Each keeps at most 1024 entries; texts past that are
// parsed or compiled on every use. Only schema texts reach them, never a
// checked payload. Every function may run on any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "companion/cspapplication/json.h"

namespace agentapi {

// The definition text of one "$defs" name, or null.
using SchemaDefinitions = std::function<const std::string*(std::string_view name)>;

inline constexpr int kMaxSchemaLevel = 64;

// One bounded value; the reader's error on failure.
base::Result<cspapplication::jsonValue> decodeSchemaJSON(std::string_view text);

// Checks `value` against `schema` at `level`; the first failure's inner text.
base::Error validateSchemaValue(const cspapplication::jsonValue& value,
                                const cspapplication::jsonValue& schema,
                                const SchemaDefinitions& defs, int level);

// Equality of the checker: numbers as exact rationals at the top, containers
// by their canonical writing (so nested numbers compare by text).
bool schemaValuesEqual(const cspapplication::jsonValue& a, const cspapplication::jsonValue& b);

// The canonical writing equality compares containers by: members in ascending
// byte order of their names, no white space, numbers as read.
std::string writeSchemaJSON(const cspapplication::jsonValue& value);

// RFC 3339 date-time: date, "T", time with an optional fraction, "Z" or
// a signed "hh:mm" offset.
bool validDateTime(std::string_view text);

// Checks the payload against one definition of the built-in contract
// document (read on the first call and kept). Errors: "agent contract unavailable",
// "agent contract definition unavailable", "agent contract payload rejected".
base::Error ValidateContract(std::string_view definition, std::string_view payload);

// The built-in contract document's bytes.
std::string_view ContractDocument();

}  // namespace agentapi
