#include "companion/cspwire/cbor.h"

#include <gtest/gtest.h>

#include <cmath>

#include "companion/cspwire/envelope.h"
#include "testkit/error_assert.h"
#include "testkit/freedmemory/freed_memory.h"

namespace cspwire {
namespace {

struct Sample {
  std::uint64_t Version = 0;
  base::NullableBytes Data;
  std::string Name;
  base::NullableBytes Extra;
  std::uint64_t Count = 0;
  std::vector<std::uint64_t> Items;
  std::optional<Envelope> Inner;
  bool Flag = false;

  static constexpr auto CborFields() {
    return CborRecord(Field<&Sample::Version>(1), Field<&Sample::Data>(2),
                      Field<&Sample::Name>(5, kOmitEmpty), Field<&Sample::Extra>(6, kOmitEmpty),
                      Field<&Sample::Count>(7, kOmitEmpty), Field<&Sample::Items>(8, kOmitEmpty),
                      Field<&Sample::Inner>(9, kOmitEmpty), Field<&Sample::Flag>(24, kOmitEmpty));
  }
};

struct Named {
  std::uint64_t Alpha = 0;
  std::string Beta;
  static constexpr auto CborFields() {
    return CborRecord(Field<&Named::Beta>("beta"), Field<&Named::Alpha>("alpha"));
  }
};

base::Bytes Hex(std::string_view h) { return base::FromHex(h).value(); }

template <typename T>
std::string DecodeError(std::string_view hex) {
  T target;
  return UnmarshalExact(Hex(hex), target).Message();
}

TEST(Cbor, EnvelopeEncoding) {
  Envelope env{base::Bytes{0xAB}, base::Bytes(64, 0x11)};
  auto bytes = Marshal(env);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(base::ToHex(*bytes), "a20141ab025840" + std::string(128, '1'));
  Envelope back;
  ASSERT_TRUE(UnmarshalExact(*bytes, back).ok());
  EXPECT_EQ(back, env);
}

TEST(Cbor, ByteStringArraysMatchTheListEncoding) {
  const base::Bytes big(300, 0x5a), medium(30, 0x5b), small(3, 0x5c);
  const std::vector<std::vector<base::Bytes>> lists = {
      {}, {{}}, {small, {}, medium}, {big, small, big, medium}, {base::Bytes(70000, 1)}};
  for (const auto& list : lists) {
    SCOPED_TRACE(list.size());
    std::vector<base::NullableBytes> items(list.begin(), list.end());
    auto want = Marshal(items);
    ASSERT_TRUE(want) << want.error();
    base::Bytes got;
    switch (list.size()) {
      case 0:
        got = MarshalByteStrings({});
        break;
      case 1:
        got = MarshalByteStrings({list[0]});
        break;
      case 3:
        got = MarshalByteStrings({list[0], list[1], list[2]});
        break;
      default:
        got = MarshalByteStrings({list[0], list[1], list[2], list[3]});
        break;
    }
    EXPECT_EQ(base::ToHex(got), base::ToHex(*want));
  }
}

TEST(Cbor, RoundTripKeepsNullAndEmptyApart) {
  // {1: 1, 2: null} and {1: 1, 2: h''}
  for (std::string_view hex : {"a20101 02f6", "a20101 0240"}) {
    std::string h(hex);
    h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
    Sample s;
    ASSERT_TRUE(UnmarshalExact(Hex(h), s).ok()) << h;
    EXPECT_EQ(s.Data.IsNull(), h.ends_with("f6"));
    EXPECT_EQ(base::ToHex(ASSERT_VALUE(Marshal(s))), h);
  }
  Sample full;
  full.Version = 1;
  full.Data = base::Bytes{1, 2, 3};
  full.Name = "n";
  full.Extra = base::Bytes{9};
  full.Count = 500;
  full.Items = {1, 24, 1u << 20};
  full.Inner = Envelope{base::Bytes{1}, base::NullableBytes()};
  full.Flag = true;
  auto bytes = ASSERT_VALUE(Marshal(full));
  Sample back;
  ASSERT_TRUE(UnmarshalExact(bytes, back).ok());
  EXPECT_EQ(ASSERT_VALUE(Marshal(back)), bytes);
  EXPECT_EQ(back.Items, full.Items);
  EXPECT_EQ(back.Inner->Signature.IsNull(), true);
}

TEST(Cbor, DecodesButFailsExactness) {
  struct Case {
    const char* what;
    const char* hex;
  } cases[] = {
      {"non-shortest key", "a2 1801 01 02f6"},
      {"non-shortest value", "a2 01 1801 02f6"},
      {"non-shortest length", "a2 01 01 02 5801 aa"},
      {"swapped keys", "a2 02f6 0101"},
      {"missing always-present field", "a1 0101"},
      {"omitted-when-empty field present as zero", "a3 0101 02f6 0700"},
      {"omitted-when-empty bytes present as empty", "a3 0101 02f6 0640"},
      {"omitted-when-empty bytes present as null", "a3 0101 02f6 06f6"},
      {"omitted-when-empty text present as empty", "a3 0101 02f6 0560"},
      {"omitted-when-empty bool present as false", "a3 0101 02f6 1818f4"},
      // Null where the field has no absent state: Marshal never writes it.
      {"null number", "a2 01f6 02f6"},
      {"null omitted-when-empty number", "a3 0101 02f6 07f6"},
      {"null text", "a3 0101 02f6 05f6"},
      {"null bool", "a3 0101 02f6 1818f6"},
      {"null list", "a3 0101 02f6 08f6"},
      {"null record", "f6"},
  };
  for (const auto& c : cases) {
    std::string h(c.hex);
    h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
    EXPECT_EQ(DecodeError<Sample>(h), "non-canonical deterministic CBOR encoding") << c.what;
  }
}

TEST(Cbor, NullWithoutAnAbsentStateIsNonCanonical) {
  // Text keys, a fixed-size byte string, a map value, a list element and a
  // bare value take the same rule as the record fields above.
  EXPECT_EQ(DecodeError<Named>("a26462657461f665616c70686101"),
            "non-canonical deterministic CBOR encoding");
  using Fixed = std::array<std::uint8_t, 4>;
  using Map = std::map<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(DecodeError<Fixed>("f6"), "non-canonical deterministic CBOR encoding");
  EXPECT_EQ(DecodeError<Map>("a101f6"), "non-canonical deterministic CBOR encoding");
  EXPECT_EQ(DecodeError<std::vector<std::string>>("81f6"),
            "non-canonical deterministic CBOR encoding");
  EXPECT_EQ(DecodeError<double>("f6"), "non-canonical deterministic CBOR encoding");
  // Where null means absent it still decodes.
  std::vector<std::optional<std::uint64_t>> optionals;
  EXPECT_TRUE(UnmarshalExact(Hex("82f601"), optionals).ok());
  EXPECT_FALSE(optionals[0].has_value());
}

TEST(Cbor, DecoderRefusals) {
  struct Case {
    const char* what;
    const char* hex;
    const char* reason;
  } cases[] = {
      {"trailing byte", "a2010102f600", "data after the first item"},
      {"duplicate key", "a3010101010202f6", "duplicate map key"},
      {"unknown key", "a3010102f60301", "unknown map key"},
      {"indefinite byte string", "a2010102 5f41aaff", "indefinite-length items are not accepted"},
      {"indefinite map", "bf0101ff", "indefinite-length items are not accepted"},
      {"tag 24", "a2010102d81841aa", "tags are not accepted"},
      {"tag on the record", "c1a2010102f6", "tags are not accepted"},
      {"invalid UTF-8 text", "a3010102f60561ff", "text is not valid UTF-8"},
      {"text into bytes field", "a2010102 61aa", "unexpected CBOR type"},
      {"bytes into text field", "a3010102f60541aa", "unexpected CBOR type"},
      {"truncated", "a2010102 5820aa", "unexpected end of data"},
      {"negative into unsigned", "a2012002f6", "unexpected CBOR type"},
      {"text key in integer record", "a2610101 02f6", "unexpected CBOR type"},
  };
  for (const auto& c : cases) {
    std::string h(c.hex);
    h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
    EXPECT_EQ(DecodeError<Sample>(h), std::string("deterministic CBOR rejected: ") + c.reason)
        << c.what;
  }
}

// Records may carry secrets: neither the writer's growth nor the exact
// decoder's re-encoding leaves a copy in freed memory.
TEST(Cbor, LeavesNoUnwipedCopyInFreedMemory) {
  const std::string marker = "wipe-me-marker-7";
  base::Bytes secret;
  while (secret.size() < 20000) secret.insert(secret.end(), marker.begin(), marker.end());
  base::ByteView half = base::ByteView(secret).first(16000);
  Envelope env{base::NullableBytes(secret), base::NullableBytes(half)};
  // The same envelope with its keys swapped: decoded, re-encoded, refused.
  auto head = [](std::size_t n) {
    return base::Bytes{0x59, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  };
  base::Bytes swapped = base::Concat({base::Bytes{0xA2, 0x02}, head(half.size()), half,
                                      base::Bytes{0x01}, head(secret.size()), secret});
  testkit::FreedMemoryWatch watch(base::AsBytes(marker));
  {
    auto bytes = ASSERT_VALUE(Marshal(env));  // grows from 256 bytes to over 36000
    Envelope back, refused;
    EXPECT_TRUE(UnmarshalExact(bytes, back).ok());
    EXPECT_TRUE(base::Is(UnmarshalExact(swapped, refused), ErrCborNonCanonical));
    for (Envelope* e : {&back, &refused}) {
      base::Wipe(e->Body.mutable_bytes());
      base::Wipe(e->Signature.mutable_bytes());
    }
    base::Wipe(bytes);
  }
  watch.Stop();
  EXPECT_EQ(watch.Unwiped(), 0u);
}

TEST(Cbor, EmptyInputLeavesTargetUntouched) {
  Sample s;
  s.Version = 7;
  base::Error err = UnmarshalExact(base::ByteView{}, s);
  EXPECT_TRUE(base::Is(err, ErrCborEmpty));
  EXPECT_EQ(err.Message(), "empty deterministic CBOR value");
  EXPECT_EQ(s.Version, 7u);
}

// Arrays nested to any depth around one integer: each level decodes through
// the ordinary array codec. (A type spelled as N nested vectors costs the
// compiler memory exponential in N for its name alone.)
struct NestedArrays {
  std::uint64_t leaf = 0;
  std::vector<NestedArrays> items;
};

}  // namespace

template <>
struct CborCodec<NestedArrays> {
  static void Encode(CborWriter& w, const NestedArrays& v) {
    if (v.items.empty())
      w.Uint(v.leaf);
    else
      CborCodec<std::vector<NestedArrays>>::Encode(w, v.items);
  }
  static bool Decode(CborReader& r, NestedArrays& v) {
    if (r.PeekMajor() == 4) return CborCodec<std::vector<NestedArrays>>::Decode(r, v.items);
    return r.ReadUint(v.leaf);
  }
  static bool IsEmpty(const NestedArrays& v) { return v.items.empty() && v.leaf == 0; }
};

namespace {

TEST(Cbor, DecoderLimits) {
  auto nested = [](int levels) {
    base::Bytes b(static_cast<std::size_t>(levels) + 1, 0x81);
    b.back() = 0x00;
    return b;
  };
  NestedArrays sixteen;
  EXPECT_TRUE(UnmarshalExact(nested(16), sixteen).ok());
  NestedArrays seventeen;
  EXPECT_EQ(UnmarshalExact(nested(17), seventeen).Message(),
            "deterministic CBOR rejected: nesting too deep");

  auto array = [](std::size_t n) {
    base::Bytes b{0x98, static_cast<std::uint8_t>(n)};
    b.insert(b.end(), n, 0x01);
    return b;
  };
  std::vector<std::uint64_t> elements;
  EXPECT_TRUE(UnmarshalExact(array(128), elements).ok());
  EXPECT_EQ(UnmarshalExact(array(129), elements).Message(),
            "deterministic CBOR rejected: too many array elements");

  auto map = [](std::size_t n) {
    base::Bytes b{0xB8, static_cast<std::uint8_t>(n)};
    for (std::size_t i = 0; i < n; ++i) {
      base::Bytes key = i < 24 ? base::Bytes{static_cast<std::uint8_t>(i)}
                               : base::Bytes{0x18, static_cast<std::uint8_t>(i)};
      b.insert(b.end(), key.begin(), key.end());
      b.push_back(0x01);
    }
    return b;
  };
  std::map<std::uint64_t, std::uint64_t> pairs;
  EXPECT_TRUE(UnmarshalExact(map(64), pairs).ok());
  EXPECT_EQ(pairs.size(), 64u);
  EXPECT_EQ(UnmarshalExact(map(65), pairs).Message(),
            "deterministic CBOR rejected: too many map pairs");
  Sample s;
  EXPECT_EQ(UnmarshalExact(map(65), s).Message(),
            "deterministic CBOR rejected: too many map pairs");
}

TEST(Cbor, LengthsCheckedBeforeAllocation) {
  // Heads that announce huge strings, arrays and maps in a few bytes.
  for (std::string_view hex : {"5bffffffffffffffff", "7bffffffff00000000", "9a00000080",
                               "9b0000000100000000", "ba00000040"}) {
    std::vector<std::uint64_t> v;
    base::NullableBytes b;
    EXPECT_FALSE(UnmarshalExact(Hex(hex), v).ok());
    EXPECT_FALSE(UnmarshalExact(Hex(hex), b).ok());
  }
}

TEST(Cbor, TextKeysMatchCaseInsensitivelyButNeverTwice) {
  Named n;
  n.Alpha = 1;
  n.Beta = "b";
  auto canonical = ASSERT_VALUE(Marshal(n));
  EXPECT_EQ(base::ToHex(canonical),
            "a2"
            "6462657461"
            "6162"
            "65616c706861"
            "01");
  Named back;
  EXPECT_TRUE(UnmarshalExact(canonical, back).ok());

  // "BETA" finds Beta through the letter-case fallback, then fails exactness.
  EXPECT_EQ(DecodeError<Named>("a2"
                               "6442455441"
                               "6162"
                               "65616c706861"
                               "01"),
            "non-canonical deterministic CBOR encoding");
  // "beta" and "BETA" both land on Beta: refused in the decoder.
  EXPECT_EQ(DecodeError<Named>("a3"
                               "6462657461"
                               "6162"
                               "6442455441"
                               "6163"
                               "65616c706861"
                               "01"),
            "deterministic CBOR rejected: duplicate map key");
}

TEST(Cbor, MarshalRefusesInvalidText) {
  Named n;
  n.Beta = "\xff";
  auto bytes = Marshal(n);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().Message(), "text is not valid UTF-8");
}

TEST(Cbor, TextMapsUseCanonicalKeyOrder) {
  std::map<std::string, std::uint64_t> m{{"bb", 1}, {"a", 2}, {"c", 3}};
  // Shorter keys first, then bytewise: "a", "c", "bb".
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(Marshal(m))),
            "a3"
            "6161"
            "02"
            "6163"
            "03"
            "626262"
            "01");
}

// RFC 8949 appendix A: floats take the shortest precision that keeps the value.
TEST(Cbor, FloatsUseTheShortestExactForm) {
  const std::pair<double, std::string_view> cases[] = {
      {0.0, "f90000"},
      {-0.0, "f98000"},
      {1.0, "f93c00"},
      {1.5, "f93e00"},
      {65504.0, "f97bff"},
      {5.960464477539063e-8, "f90001"},
      {0.00006103515625, "f90400"},
      {-4.0, "f9c400"},
      {100000.0, "fa47c35000"},
      {3.4028234663852886e+38, "fa7f7fffff"},
      {1.1, "fb3ff199999999999a"},
      {1.0e+300, "fb7e37e43c8800759c"},
      {-4.1, "fbc010666666666666"},
      {INFINITY, "f97c00"},
      {-INFINITY, "f9fc00"},
      {NAN, "f97e00"},
  };
  for (const auto& [value, hex] : cases) {
    auto bytes = Marshal(value);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(base::ToHex(*bytes), hex) << value;
    double back = 0;
    ASSERT_TRUE(UnmarshalExact(Hex(hex), back).ok()) << hex;
    if (std::isnan(value))
      EXPECT_TRUE(std::isnan(back));
    else
      EXPECT_EQ(back, value);
  }
  double d;
  // 1.0 in single or double precision decodes but is not the shortest form.
  EXPECT_EQ(UnmarshalExact(Hex("fa3f800000"), d).Message(),
            "non-canonical deterministic CBOR encoding");
  EXPECT_EQ(UnmarshalExact(Hex("fb3ff0000000000000"), d).Message(),
            "non-canonical deterministic CBOR encoding");
  EXPECT_EQ(UnmarshalExact(Hex("01"), d).Message(),
            "deterministic CBOR rejected: unexpected CBOR type");
}

}  // namespace
}  // namespace cspwire
