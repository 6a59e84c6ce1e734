// Deterministic CBOR (RFC 8949 core deterministic encoding) for records.
//
// Every CBOR record the companion writes goes through Marshal, and almost every
// record it reads from a peer or from disk goes through UnmarshalExact, which
// decodes strictly and then re-encodes and compares, so only the one canonical
// encoding of a value is ever accepted.
//
// Records are plain structs that describe their CBOR map declaratively:
//
//   struct Envelope {
//     base::NullableBytes Body;
//     base::NullableBytes Signature;
//     static constexpr auto CborFields() {
//       return cspwire::CborRecord(cspwire::Field<&Envelope::Body>(1),
//                                  cspwire::Field<&Envelope::Signature>(2));
//     }
//   };
//
// Keys are small unsigned integers (or texts, for records keyed by name), listed
// in canonical order (checked at compile time). A field is always present unless
// declared Field<&T::X>(key, cspwire::kOmitEmpty), in which case it is left out
// when zero, empty or absent, and a present empty value is refused by the
// exactness check.
//
// Field value types and their CBOR forms:
//   std::uint64_t, unsigned, std::uint32_t/16/8   unsigned integer (major 0)
//   std::int64_t                                  integer (major 0 or 1)
//   bool                                          false / true
//   double                                        shortest float that keeps the value
//   std::string                                   UTF-8 text string
//   base::NullableBytes                           byte string, or null when absent
//   std::array<std::uint8_t, N>                   byte string of exactly N bytes
//   a record (has CborFields())                   map
//   std::vector<T>                                array (never null)
//   std::map<std::uint64_t or std::string, V>     map in canonical key order
//   std::optional<T>                              T, or null when absent
//
// Decoder limits: nesting at most 16 levels (the outermost container is the
// first), at most 128 elements per array and 64 pairs per map. Refused outright:
// duplicate keys (and two text keys landing on one field through the letter-case
// fallback), unknown keys, indefinite lengths, tags, invalid UTF-8, byte strings
// for texts and the reverse, and data after the first item. A null into a field
// without an absent state (anything but NullableBytes, std::optional and
// codecs that write their zero value as null) is decoded as the zero value, so
// the exactness check refuses it as non-canonical. Every declared length is checked against the
// remaining input before anything is allocated.
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspwire/field_list.h"

namespace cspwire {

inline constexpr std::size_t kCborMaxDepth = 16;
inline constexpr std::size_t kCborMaxArrayElements = 128;
inline constexpr std::size_t kCborMaxMapPairs = 64;

inline const base::FixedError ErrCborEmpty{"empty deterministic CBOR value"};
inline const base::FixedError ErrCborNonCanonical{"non-canonical deterministic CBOR encoding"};

// ---- Record description -------------------------------------------------------

enum FieldPresence : std::uint8_t { kAlwaysPresent = 0, kOmitEmpty = 1 };

template <auto Member>
struct IntKeyField {
  std::uint64_t key;
  FieldPresence presence;
};

template <auto Member>
struct TextKeyField {
  std::string_view name;
  FieldPresence presence;
};

template <auto Member>
constexpr IntKeyField<Member> Field(std::uint64_t key, FieldPresence presence = kAlwaysPresent) {
  return {key, presence};
}

template <auto Member>
constexpr TextKeyField<Member> Field(std::string_view name,
                                     FieldPresence presence = kAlwaysPresent) {
  return {name, presence};
}

template <typename... F>
constexpr FieldList<F...> CborRecord(F... fields) {
  return FieldList<F...>(fields...);
}

// ---- Primitive writer and reader (used by the codecs below) -------------------

// Records may hold secrets (keys, plaintexts of sealed records, package bytes):
// the writer never leaves a copy behind. Growing moves the bytes to a larger
// buffer and wipes the old one, and a writer whose bytes were not taken wipes
// them when destroyed.
class CborWriter {
 public:
  CborWriter() : CborWriter(256) {}
  explicit CborWriter(std::size_t capacity) { out_.reserve(capacity); }
  ~CborWriter() { Wipe(); }
  CborWriter(const CborWriter&) = delete;
  CborWriter& operator=(const CborWriter&) = delete;
  void Head(std::uint8_t major, std::uint64_t value);
  void Uint(std::uint64_t v) { Head(0, v); }
  void Int(std::int64_t v);
  void Bool(bool v) { Byte(v ? 0xF5 : 0xF4); }
  // The shortest of half, single and double precision that keeps the value;
  // NaN as the half-precision 0x7E00.
  void Float(double v);
  void Null() { Byte(0xF6); }
  void Text(std::string_view s);  // fails the writer on invalid UTF-8
  void ByteString(base::ByteView b);
  void Fail(std::string_view reason);
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  base::Bytes& bytes() { return out_; }
  // Overwrites everything written (the whole buffer) with zeros and drops it.
  void Wipe();

 private:
  // Room for `more` bytes; a larger buffer takes the bytes, the old is wiped.
  void Reserve(std::size_t more);
  void Byte(std::uint8_t b) {
    Reserve(1);
    out_.push_back(b);
  }
  void Append(base::ByteView b);

  base::Bytes out_;
  std::string error_;
};

class CborReader {
 public:
  explicit CborReader(base::ByteView data) : data_(data) {}
  // A reader that allows up to `maxArrayElements` elements per array instead of
  // kCborMaxArrayElements, for the few records whose lists are longer.
  CborReader(base::ByteView data, std::size_t maxArrayElements)
      : data_(data), maxArrayElements_(maxArrayElements) {}

  // Each returns false and records the reason on failure.
  bool PeekNull();  // true (and consumed) when the next item is null; never fails
  bool ReadUint(std::uint64_t& v);
  bool ReadInt(std::int64_t& v);
  bool ReadBool(bool& v);
  bool ReadFloat(double& v);
  bool ReadText(std::string& s);
  bool ReadByteString(base::Bytes& b);
  bool BeginArray(std::size_t& count);
  bool BeginMap(std::size_t& count);
  void EndContainer() { --depth_; }
  bool AtEnd() const { return pos_ == data_.size(); }
  // Peeks the major type of the next item (or -1 at the end).
  int PeekMajor() const;

  bool Fail(std::string_view reason);
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  bool ReadHead(std::uint8_t& major, std::uint64_t& value);
  bool ExpectMajor(std::uint8_t want, std::uint64_t& value);

  base::ByteView data_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t maxArrayElements_ = kCborMaxArrayElements;
  std::string error_;
};

// ---- Codecs -------------------------------------------------------------------

template <typename T, typename = void>
struct CborCodec;  // specialised per supported type; an unsupported type fails to compile

template <typename T, typename = void>
struct IsRecord : std::false_type {};
template <typename T>
struct IsRecord<T, std::void_t<decltype(T::CborFields())>> : std::true_type {};

namespace detail {

// Types whose CBOR form includes null, which means absent.
template <typename T>
struct NullMeansAbsent : std::false_type {};
template <>
struct NullMeansAbsent<base::NullableBytes> : std::true_type {};
template <typename T>
struct NullMeansAbsent<std::optional<T>> : std::true_type {};

// Decodes one value. A null where the type has no absent state (a number, text,
// bool, fixed-size byte string, list, map or record) decodes as the zero value,
// as null into a list or map means absent: Marshal never writes null for it, so
// the exact check refuses the input as a non-canonical encoding. A codec of
// another package whose zero value is written as null keeps null as that value.
template <typename T>
bool DecodeValue(CborReader& r, T& v) {
  if constexpr (!NullMeansAbsent<T>::value) {
    if (r.PeekNull()) {
      v = T{};
      return true;
    }
  }
  return CborCodec<T>::Decode(r, v);
}

template <typename T>
struct MemberTraits;
template <typename C, typename M>
struct MemberTraits<M C::*> {
  using Class = C;
  using Type = M;
};

template <typename F>
struct FieldTraits;
template <auto Member>
struct FieldTraits<IntKeyField<Member>> {
  static constexpr bool kTextKey = false;
  static constexpr auto kMember = Member;
  using Type = typename MemberTraits<decltype(Member)>::Type;
};
template <auto Member>
struct FieldTraits<TextKeyField<Member>> {
  static constexpr bool kTextKey = true;
  static constexpr auto kMember = Member;
  using Type = typename MemberTraits<decltype(Member)>::Type;
};

constexpr bool TextKeyBefore(std::string_view a, std::string_view b) {
  // Canonical order of encoded text keys: shorter first, then bytewise.
  if (a.size() != b.size()) return a.size() < b.size();
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  return false;
}

template <typename T>
constexpr bool FieldsCanonical() {
  constexpr auto fields = T::CborFields();
  bool ok = true;
  bool textKeys = false, intKeys = false;
  std::uint64_t lastKey = 0;
  std::string_view lastName;
  std::size_t index = 0;
  ApplyFields(fields, [&](const auto&... f) {
    (
        [&](const auto& field) {
          using FT = FieldTraits<std::decay_t<decltype(field)>>;
          if constexpr (FT::kTextKey) {
            textKeys = true;
            if (index > 0 && !TextKeyBefore(lastName, field.name)) ok = false;
            lastName = field.name;
          } else {
            intKeys = true;
            if (index > 0 && field.key <= lastKey) ok = false;
            lastKey = field.key;
          }
          ++index;
        }(f),
        ...);
  });
  return ok && !(textKeys && intKeys) && index <= kCborMaxMapPairs;
}

template <typename T>
constexpr bool RecordHasTextKeys() {
  using Fields = decltype(T::CborFields());
  if constexpr (Fields::kSize == 0)
    return false;
  else
    return FieldTraits<FieldAt<0, Fields>>::kTextKey;
}

bool AsciiCaseEqual(std::string_view a, std::string_view b);

}  // namespace detail

template <typename T>
struct CborCodec<T, std::enable_if_t<std::is_unsigned_v<T> && !std::is_same_v<T, bool>>> {
  static void Encode(CborWriter& w, const T& v) { w.Uint(v); }
  static bool Decode(CborReader& r, T& v) {
    std::uint64_t u;
    if (!r.ReadUint(u)) return false;
    if (u > std::numeric_limits<T>::max()) return r.Fail("integer out of range");
    v = static_cast<T>(u);
    return true;
  }
  static bool IsEmpty(const T& v) { return v == 0; }
};

template <>
struct CborCodec<std::int64_t> {
  static void Encode(CborWriter& w, const std::int64_t& v) { w.Int(v); }
  static bool Decode(CborReader& r, std::int64_t& v) { return r.ReadInt(v); }
  static bool IsEmpty(const std::int64_t& v) { return v == 0; }
};

template <>
struct CborCodec<bool> {
  static void Encode(CborWriter& w, const bool& v) { w.Bool(v); }
  static bool Decode(CborReader& r, bool& v) { return r.ReadBool(v); }
  static bool IsEmpty(const bool& v) { return !v; }
};

template <>
struct CborCodec<double> {
  static void Encode(CborWriter& w, const double& v) { w.Float(v); }
  static bool Decode(CborReader& r, double& v) { return r.ReadFloat(v); }
  static bool IsEmpty(const double& v) { return v == 0; }
};

template <>
struct CborCodec<std::string> {
  static void Encode(CborWriter& w, const std::string& v) { w.Text(v); }
  static bool Decode(CborReader& r, std::string& v) { return r.ReadText(v); }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
};

template <>
struct CborCodec<base::NullableBytes> {
  static void Encode(CborWriter& w, const base::NullableBytes& v) {
    if (v.IsNull())
      w.Null();
    else
      w.ByteString(v.view());
  }
  static bool Decode(CborReader& r, base::NullableBytes& v) {
    if (r.PeekNull()) {
      v.reset();
      return true;
    }
    return r.ReadByteString(v.mutable_bytes());
  }
  static bool IsEmpty(const base::NullableBytes& v) { return v.empty(); }
};

template <std::size_t N>
struct CborCodec<std::array<std::uint8_t, N>> {
  static void Encode(CborWriter& w, const std::array<std::uint8_t, N>& v) { w.ByteString(v); }
  static bool Decode(CborReader& r, std::array<std::uint8_t, N>& v) {
    base::Bytes b;
    if (!r.ReadByteString(b)) return false;
    if (b.size() != N) return r.Fail("fixed-size byte string has the wrong length");
    std::copy(b.begin(), b.end(), v.begin());
    return true;
  }
  static bool IsEmpty(const std::array<std::uint8_t, N>& v) {
    for (auto b : v)
      if (b) return false;
    return true;
  }
};

// Byte strings are base::NullableBytes or std::array: a std::vector<std::uint8_t>
// field would silently become an array of integers, so it does not compile.
template <typename T>
struct CborCodec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, std::uint8_t>>> {
  static void Encode(CborWriter& w, const std::vector<T>& v) {
    w.Head(4, v.size());
    for (const auto& e : v) CborCodec<T>::Encode(w, e);
  }
  static bool Decode(CborReader& r, std::vector<T>& v) {
    std::size_t n;
    if (!r.BeginArray(n)) return false;
    v.clear();
    v.resize(n);
    for (auto& e : v)
      if (!detail::DecodeValue(r, e)) return false;
    r.EndContainer();
    return true;
  }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
};

// Maps with unsigned or text keys, written in canonical key order.
template <typename V>
struct CborCodec<std::map<std::uint64_t, V>> {
  static void Encode(CborWriter& w, const std::map<std::uint64_t, V>& m) {
    w.Head(5, m.size());
    for (const auto& [k, v] : m) {  // numeric order is canonical for unsigned keys
      w.Uint(k);
      CborCodec<V>::Encode(w, v);
    }
  }
  static bool Decode(CborReader& r, std::map<std::uint64_t, V>& m) {
    std::size_t n;
    if (!r.BeginMap(n)) return false;
    m.clear();
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t k;
      if (!r.ReadUint(k)) return false;
      auto [it, fresh] = m.try_emplace(k);
      if (!fresh) return r.Fail("duplicate map key");
      if (!detail::DecodeValue(r, it->second)) return false;
    }
    r.EndContainer();
    return true;
  }
  static bool IsEmpty(const std::map<std::uint64_t, V>& m) { return m.empty(); }
};

template <typename V>
struct CborCodec<std::map<std::string, V>> {
  static void Encode(CborWriter& w, const std::map<std::string, V>& m) {
    std::vector<const std::pair<const std::string, V>*> order;
    order.reserve(m.size());
    for (const auto& e : m) order.push_back(&e);
    std::sort(order.begin(), order.end(),
              [](auto* a, auto* b) { return detail::TextKeyBefore(a->first, b->first); });
    w.Head(5, m.size());
    for (const auto* e : order) {
      w.Text(e->first);
      CborCodec<V>::Encode(w, e->second);
    }
  }
  static bool Decode(CborReader& r, std::map<std::string, V>& m) {
    std::size_t n;
    if (!r.BeginMap(n)) return false;
    m.clear();
    for (std::size_t i = 0; i < n; ++i) {
      std::string k;
      if (!r.ReadText(k)) return false;
      auto [it, fresh] = m.try_emplace(std::move(k));
      if (!fresh) return r.Fail("duplicate map key");
      if (!detail::DecodeValue(r, it->second)) return false;
    }
    r.EndContainer();
    return true;
  }
  static bool IsEmpty(const std::map<std::string, V>& m) { return m.empty(); }
};

template <typename T>
struct CborCodec<std::optional<T>> {
  static void Encode(CborWriter& w, const std::optional<T>& v) {
    if (!v)
      w.Null();
    else
      CborCodec<T>::Encode(w, *v);
  }
  static bool Decode(CborReader& r, std::optional<T>& v) {
    if (r.PeekNull()) {
      v.reset();
      return true;
    }
    v.emplace();
    return CborCodec<T>::Decode(r, *v);
  }
  static bool IsEmpty(const std::optional<T>& v) { return !v || CborCodec<T>::IsEmpty(*v); }
};

template <typename T>
struct CborCodec<T, std::enable_if_t<IsRecord<T>::value>> {
  static_assert(detail::FieldsCanonical<T>(),
                "record fields must use one key type, be listed in canonical key order and "
                "number at most 64");
  static constexpr auto kFields = T::CborFields();
  static constexpr std::size_t kCount = std::remove_cvref_t<decltype(kFields)>::kSize;

  template <std::size_t I>
  static bool Present(const T& v) {
    const auto& field = kFields.template get<I>();
    using FT = detail::FieldTraits<std::decay_t<decltype(field)>>;
    if (field.presence != kOmitEmpty) return true;
    return !CborCodec<typename FT::Type>::IsEmpty(v.*(FT::kMember));
  }

  template <std::size_t I>
  static void EncodeField(CborWriter& w, const T& v) {
    if (!Present<I>(v)) return;
    const auto& field = kFields.template get<I>();
    using FT = detail::FieldTraits<std::decay_t<decltype(field)>>;
    if constexpr (FT::kTextKey)
      w.Text(field.name);
    else
      w.Uint(field.key);
    CborCodec<typename FT::Type>::Encode(w, v.*(FT::kMember));
  }

  static void Encode(CborWriter& w, const T& v) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      std::size_t present = (std::size_t(Present<I>(v)) + ... + 0);
      w.Head(5, present);
      (EncodeField<I>(w, v), ...);
    }(std::make_index_sequence<kCount>{});
  }

  template <std::size_t I>
  static bool DecodeField(CborReader& r, T& v) {
    const auto& field = kFields.template get<I>();
    using FT = detail::FieldTraits<std::decay_t<decltype(field)>>;
    return detail::DecodeValue(r, v.*(FT::kMember));
  }

  // Finds the field a key belongs to; kCount when none.
  static std::size_t FindIntKey(std::uint64_t key) {
    std::size_t found = kCount;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((kFields.template get<I>().key == key ? (found = I, true) : false) || ...);
    }(std::make_index_sequence<kCount>{});
    return found;
  }
  static std::size_t FindTextKey(std::string_view name) {
    std::size_t found = kCount;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((kFields.template get<I>().name == name ? (found = I, true) : false) || ...);
    }(std::make_index_sequence<kCount>{});
    if (found != kCount) return found;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((detail::AsciiCaseEqual(kFields.template get<I>().name, name) ? (found = I, true)
                                                                           : false) ||
             ...);
    }(std::make_index_sequence<kCount>{});
    return found;
  }

  static bool Decode(CborReader& r, T& v) {
    std::size_t pairs;
    if (!r.BeginMap(pairs)) return false;
    std::bitset<kCborMaxMapPairs> seen;
    for (std::size_t p = 0; p < pairs; ++p) {
      std::size_t index;
      if constexpr (detail::RecordHasTextKeys<T>()) {
        std::string name;
        if (!r.ReadText(name)) return false;
        index = FindTextKey(name);
      } else {
        std::uint64_t key;
        if (!r.ReadUint(key)) return false;
        index = FindIntKey(key);
      }
      if (index == kCount) return r.Fail("unknown map key");
      if (seen.test(index)) return r.Fail("duplicate map key");
      seen.set(index);
      bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
        bool result = false;
        (void)((index == I ? (result = DecodeField<I>(r, v), true) : false) || ...);
        return result;
      }(std::make_index_sequence<kCount>{});
      if (!ok) return false;
    }
    r.EndContainer();
    return true;
  }
  static bool IsEmpty(const T&) { return false; }
};

// ---- Entry points -------------------------------------------------------------

namespace detail {
base::Error DecoderError(const std::string& reason);
base::Error ReencodeError(const std::string& reason);
}  // namespace detail

// The deterministic encoding of a record, list or value. Fails only when a text
// is not valid UTF-8.
template <typename T>
base::Result<base::Bytes> Marshal(const T& value) {
  CborWriter w;
  CborCodec<T>::Encode(w, value);
  if (w.failed()) return base::Fail(w.error());
  return std::move(w.bytes());
}

// The encoding of an array of byte strings, the same bytes as Marshal of a
// std::vector<base::NullableBytes> holding them (all present), without
// copying them into one first; the output is sized once.
base::Bytes MarshalByteStrings(std::initializer_list<base::ByteView> items);

// Decodes `data` strictly into `target` (reset first), then re-encodes and
// requires the same bytes. Errors: ErrCborEmpty ("empty deterministic CBOR
// value", target untouched); "deterministic CBOR rejected: <reason>";
// "deterministic CBOR re-encode failed: <reason>"; ErrCborNonCanonical. On error
// the target's content is unspecified (a caller holding secrets wipes it). The
// re-encoding is wiped before it is freed.
template <typename T>
base::Error UnmarshalExact(base::ByteView data, T& target) {
  if (data.empty()) return ErrCborEmpty;
  target = T{};
  CborReader r(data);
  if (!detail::DecodeValue(r, target)) return detail::DecoderError(r.error());
  if (!r.AtEnd()) return detail::DecoderError("data after the first item");
  // The canonical encoding is exactly as long as the input: no growth.
  CborWriter again(data.size());
  CborCodec<T>::Encode(again, target);
  if (again.failed()) return detail::ReencodeError(again.error());
  const base::Bytes& bytes = again.bytes();
  if (bytes.size() != data.size() || !std::equal(bytes.begin(), bytes.end(), data.begin()))
    return ErrCborNonCanonical;
  return base::Error();
}

}  // namespace cspwire
