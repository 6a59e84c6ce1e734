// Template definitions of json.h: filling typed targets from the token reader.
// Include json.h, not this file.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "companion/cspwire/json.h"

namespace cspwire::jsondetail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
concept JSONInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                      !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                      !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

template <typename>
inline constexpr bool kUnsupported = false;

constexpr bool EqualIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

template <typename Fields, std::size_t... I>
constexpr bool FieldNamesDistinct(const Fields& fields, std::index_sequence<I...>) {
  std::array<std::string_view, sizeof...(I)> names{fields.template get<I>().name...};
  for (std::size_t i = 0; i < names.size(); ++i)
    for (std::size_t j = i + 1; j < names.size(); ++j)
      if (EqualIgnoringASCIICase(names[i], names[j])) return false;
  return true;
}

// Field names differ in more than letter case, so the exact match a name may
// have is also its only match ignoring case: one comparison finds the field.
template <typename Fields, std::size_t... I>
std::size_t FieldIndex(const Fields& fields, std::string_view name, std::index_sequence<I...>) {
  std::size_t index = sizeof...(I);
  (void)((EqualIgnoringASCIICase(fields.template get<I>().name, name) ? (index = I, true)
                                                                      : false) ||
         ...);
  return index;
}

template <typename T>
bool DecodeBegun(JSONReader& reader, int depth, T& out);

template <typename T>
bool DecodeValue(JSONReader& reader, int depth, T& out) {
  return reader.BeginValue(depth) && DecodeBegun(reader, depth, out);
}

template <typename T, typename Fields, std::size_t... I>
bool DecodeField(JSONReader& reader, int depth, T& out, std::size_t index,
                 std::index_sequence<I...>) {
  bool ok = false;
  (void)((index == I ? (ok = DecodeValue(reader, depth, out.*FieldAt<I, Fields>::kMember), true)
                     : false) ||
         ...);
  return ok;
}

template <JSONRecord T>
bool DecodeRecord(JSONReader& reader, int depth, T& out) {
  static constexpr auto kFields = T::JSONFields();
  using Fields = std::remove_cvref_t<decltype(kFields)>;
  constexpr std::size_t kCount = Fields::kSize;
  using Indexes = std::make_index_sequence<kCount>;
  static_assert(FieldNamesDistinct(kFields, Indexes{}),
                "JSON field names of one record must differ in more than letter case");

  if (!reader.BeginObject()) return false;
  std::array<bool, kCount> filled{};
  std::string name;
  for (bool first = true;; first = false) {
    bool done;
    if (!reader.NextMember(first, name, done)) return false;
    if (done) return true;
    std::size_t index = FieldIndex(kFields, name, Indexes{});
    // Unknown names are refused, and so is a second member reaching a field
    // (an exact duplicate or one differing only in letter case) unless the
    // caller chose that the later one wins.
    if (index == kCount || (filled[index] && !reader.LaterMemberWins())) return false;
    filled[index] = true;
    if (!DecodeField<T, Fields>(reader, depth + 1, out, index, Indexes{})) return false;
  }
}

template <typename M>
bool DecodeMap(JSONReader& reader, int depth, M& out) {
  if (!reader.BeginObject()) return false;
  out.clear();
  std::string name;
  for (bool first = true;; first = false) {
    bool done;
    if (!reader.NextMember(first, name, done)) return false;
    if (done) return true;
    auto [it, inserted] = out.try_emplace(std::move(name));
    if (!inserted && !reader.LaterMemberWins()) return false;
    if (!DecodeValue(reader, depth + 1, it->second)) return false;
  }
}

template <typename V>
bool DecodeVector(JSONReader& reader, int depth, V& out) {
  if (!reader.BeginArray()) return false;
  out.clear();
  for (bool first = true;; first = false) {
    bool done;
    if (!reader.NextElement(first, done)) return false;
    if (done) return true;
    typename V::value_type element{};
    if (!DecodeValue(reader, depth + 1, element)) return false;
    out.push_back(std::move(element));
  }
}

template <JSONInteger T>
bool DecodeInteger(JSONReader& reader, T& out) {
  std::string_view text;
  bool negative;
  std::uint64_t magnitude;
  if (!reader.ReadNumber(text) || !ParseInteger(text, negative, magnitude)) return false;
  using U = std::make_unsigned_t<T>;
  const std::uint64_t maxPositive = static_cast<U>(std::numeric_limits<T>::max());
  if (!negative || magnitude == 0) {
    if (magnitude > maxPositive) return false;
    out = static_cast<T>(magnitude);
    return true;
  }
  if constexpr (std::is_unsigned_v<T>) {
    return false;
  } else {
    if (magnitude > maxPositive + 1) return false;
    out = static_cast<T>(-static_cast<std::int64_t>(magnitude - 1) - 1);
    return true;
  }
}

template <typename T>
bool DecodeBegun(JSONReader& reader, int depth, T& out) {
  if constexpr (std::same_as<T, JSONRaw>) {
    std::size_t start = reader.Position();
    if (!reader.SkipValue(depth)) return false;
    out.Text.assign(reader.TextFrom(start));
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (reader.ConsumeNull()) {
      out.reset();
      return true;
    }
    out.emplace();
    return DecodeBegun(reader, depth, *out);
  } else {
    // A null leaves every other kind of member as it was.
    if (reader.ConsumeNull()) return true;
    if constexpr (std::same_as<T, std::string>) {
      return reader.ReadString(&out);
    } else if constexpr (std::same_as<T, bool>) {
      return reader.ReadBool(out);
    } else if constexpr (JSONInteger<T>) {
      return DecodeInteger(reader, out);
    } else if constexpr (std::same_as<T, double>) {
      std::string_view text;
      return reader.ReadNumber(text) && ParseDouble(text, out);
    } else if constexpr (JSONRecord<T>) {
      return DecodeRecord(reader, depth, out);
    } else if constexpr (IsStringMap<T>::value) {
      return DecodeMap(reader, depth, out);
    } else if constexpr (IsVector<T>::value) {
      return DecodeVector(reader, depth, out);
    } else {
      static_assert(kUnsupported<T>, "member type not supported by the JSON reader");
      return false;
    }
  }
}

}  // namespace cspwire::jsondetail

namespace cspwire {

template <JSONObjectTarget T>
base::Error DecodeJSONObject(std::string_view data, std::size_t maximum, T& target) {
  return DecodeJSONObjectWithin(data, maximum, jsondetail::kMaxValues, target);
}

template <JSONObjectTarget T>
base::Error DecodeJSONObjectWithin(std::string_view data, std::size_t maximum,
                                   std::size_t maxValues, T& target) {
  if (!jsondetail::ObjectFramingValid(data, maximum)) return ErrJSONObjectRequired;
  jsondetail::JSONReader reader(data, maxValues);
  if (!jsondetail::DecodeValue(reader, 0, target) || !reader.AtEnd()) return ErrJSONObjectRequired;
  return {};
}

template <JSONObjectTarget T>
base::Error DecodeJSONObject(std::string_view data, std::size_t maximum, T& target,
                             JSONRepeatedMember repeats) {
  if (!jsondetail::ObjectFramingValid(data, maximum)) return ErrJSONObjectRequired;
  jsondetail::JSONReader reader(data, jsondetail::kMaxValues,
                                repeats == JSONRepeatedMember::kLaterWins);
  if (!jsondetail::DecodeValue(reader, 0, target)) return ErrJSONObjectRequired;
  if (repeats == JSONRepeatedMember::kLaterWins && !reader.AtEnd()) return ErrJSONTrailing;
  if (!reader.AtEnd()) return ErrJSONObjectRequired;
  return {};
}

}  // namespace cspwire
