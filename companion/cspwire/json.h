// Strict bounded JSON objects.
//
// JSON from peers and from the account service is read only through
// DecodeJSONObject and RequireJSONObjectFields. Both accept one object and
// nothing that two readers could understand differently: every refusal is the
// one fixed value ErrJSONObjectRequired, with no detail of what was wrong.
//
// A target is a record that lists its members declaratively, or a map:
//
//   struct Anchor {
//     std::uint64_t RegistryUnixNs = 0;
//     std::string Name;
//     std::optional<Inner> Extra;      // Inner is another record
//     cspwire::JSONRaw Blob;
//     static constexpr auto JSONFields() {
//       return cspwire::JSONMembers(
//           cspwire::JSONMember<&Anchor::RegistryUnixNs>("registry_unix_ns"),
//           cspwire::JSONMember<&Anchor::Name>("name"),
//           cspwire::JSONMember<&Anchor::Extra>("extra"),
//           cspwire::JSONMember<&Anchor::Blob>("blob"));
//     }
//   };
//
//   Anchor anchor;
//   if (base::Error err = cspwire::DecodeJSONObject(body, 4096, anchor)) return err;
//
// Member types and what they accept:
//   std::string                      a string, escapes decoded
//   bool                             true or false
//   any integer type (not char)      a number that is an exact integer within the
//                                    type's range: no fraction, no exponent ("-0" is 0)
//   double                           any number that a double holds without
//                                    overflow or underflow
//   std::vector<T>                   an array of T (replaces the previous content)
//   std::map<std::string, T>         an object with any member names (replaces the
//                                    previous content)
//   a record (has JSONFields())      an object whose members all match its fields
//   std::optional<T>                 T; null resets it, absence leaves it as it is
//   JSONRaw                          any value, kept as its exact text
// A null for any other member type leaves the member unchanged; a JSONRaw member
// keeps the text "null".
//
// Member names of a record are matched exactly, or else ignoring ASCII letter
// case. The field names of one record must differ in more than letter case
// (checked at compile time), so a name matches at most one field, and an object
// in which two members reach the same field (such as "name" and "Name") is
// refused rather than letting one silently win.
//
// Bounds and rules, all checked on every call:
//   - size 1 to the caller's maximum bytes, inclusive; valid UTF-8;
//   - after leading white space the first byte is "{"; after the object only
//     white space (space, tab, line feed, carriage return);
//   - every value at depth 0 to 16: the top-level object is at depth 0, each
//     member value or array element one deeper than its container;
//   - at most 2048 values in all: the top-level object, every member value and
//     every array element at any depth (member names do not count);
//   - no two member names of one object equal after escape processing, in every
//     object including those inside JSONRaw values;
//   - RFC 8259 syntax only: no comments, trailing commas, leading zeros, bare
//     control characters in strings, non-standard escapes or lone surrogates;
//   - numbers stay text until a member of a numeric type is filled.
//
// Memory: at most the input's size for decoded strings and member names, plus
// one target element per decoded value (so at most 2048). The reader recurses at
// most 17 levels. Time is linear in the input, up to a logarithmic factor for the
// member name sets.
//
// All functions keep no state and are safe for concurrent use.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspwire/field_list.h"
#include "companion/cspwire/json_reader.h"

namespace cspwire {

// The one refusal of both functions below; recognise it with base::Is.
inline const base::FixedError ErrJSONObjectRequired{"bounded unambiguous JSON object required"};

// The exact text of one JSON value as it appears in the input, from its first
// to its last byte (surrounding white space excluded), so that a caller can read
// a section again under a bound of its own. Checked like every other value.
struct JSONRaw {
  std::string Text;
  friend bool operator==(const JSONRaw&, const JSONRaw&) = default;
};

// One member of a record: the data member it fills and its JSON name.
template <auto Member>
struct JSONMemberField {
  static_assert(std::is_member_object_pointer_v<decltype(Member)>,
                "JSONMember takes a pointer to a data member");
  static constexpr auto kMember = Member;
  std::string_view name;
};

template <auto Member>
constexpr JSONMemberField<Member> JSONMember(std::string_view name) {
  return {name};
}

// The member list a record's static constexpr JSONFields() returns.
template <typename... F>
constexpr FieldList<F...> JSONMembers(F... fields) {
  return FieldList<F...>(fields...);
}

template <typename T>
concept JSONRecord = requires { T::JSONFields(); };

namespace jsondetail {
template <typename T>
struct IsStringMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
}  // namespace jsondetail

// What DecodeJSONObject can fill: a record or a map from member name to value.
template <typename T>
concept JSONObjectTarget = JSONRecord<T> || jsondetail::IsStringMap<T>::value;

// Reads `data` as one strict JSON object of at most `maximum` bytes into
// `target`. Returns no error on success; otherwise ErrJSONObjectRequired, the
// same value for every refusal (bounds, syntax, duplicate or unknown members,
// members reaching one field twice, wrong value types, numbers out of range),
// and the target may then be partly filled: discard it.
template <JSONObjectTarget T>
base::Error DecodeJSONObject(std::string_view data, std::size_t maximum, T& target);

template <JSONObjectTarget T>
base::Error DecodeJSONObject(base::ByteView data, std::size_t maximum, T& target) {
  return DecodeJSONObject(base::AsString(data), maximum, target);
}

// How a record or map treats a member that reaches a field (or name) already
// filled. kRefused is the rule everywhere else. kLaterWins is a deliberate
// exception for a credential format whose readers were always lenient: the
// later member replaces the earlier one, and text after the object is
// refused with ErrJSONTrailing rather than ErrJSONObjectRequired. Every
// other rule (unknown members refused, bounds, syntax, UTF-8, the duplicate
// check inside JSONRaw values) holds in both modes.
enum class JSONRepeatedMember { kRefused, kLaterWins };

inline const base::FixedError ErrJSONTrailing{"trailing JSON rejected"};

template <JSONObjectTarget T>
base::Error DecodeJSONObject(std::string_view data, std::size_t maximum, T& target,
                             JSONRepeatedMember repeats);

// As DecodeJSONObject with `maxValues` in place of the 2048-value budget, for
// text that a reader with bounds of its own (per-container element counts, say)
// has already accepted; every other rule is the same.
template <JSONObjectTarget T>
base::Error DecodeJSONObjectWithin(std::string_view data, std::size_t maximum,
                                   std::size_t maxValues, T& target);

// Succeeds when `data` is a strict JSON object of at most `maximum` bytes (as
// for DecodeJSONObject) whose members are exactly `names`, in any order, none of
// them null. Names are compared exactly, after escape processing. Every refusal
// is ErrJSONObjectRequired.
base::Error RequireJSONObjectFields(std::string_view data, std::size_t maximum,
                                    std::span<const std::string_view> names);

inline base::Error RequireJSONObjectFields(std::string_view data, std::size_t maximum,
                                           std::initializer_list<std::string_view> names) {
  return RequireJSONObjectFields(data, maximum,
                                 std::span<const std::string_view>(names.begin(), names.size()));
}

}  // namespace cspwire

// Template definitions.
#include "companion/cspwire/json_decode.h"  // IWYU pragma: export
