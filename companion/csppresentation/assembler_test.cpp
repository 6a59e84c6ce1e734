#include "companion/csppresentation/assembler.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/hash.h"
#include "companion/csppresentation/wire.h"
#include "testkit/error_assert.h"
#include "testkit/freedmemory/freed_memory.h"

namespace csppresentation {
namespace {

std::string Compact(std::size_t length) { return "a.b." + std::string(length - 4, 'c'); }

// A package without pictures whose encoding is exactly `length` bytes (the
// encoding is the text plus 31 bytes for texts of 256 to 65535 bytes).
Package PackageOfLength(std::size_t length) {
  Package p = ASSERT_VALUE(New(Compact(length - 31), {}, {}));
  EXPECT_EQ(p.Bytes().size(), length);
  return p;
}

fragment Decode(const base::Bytes& encoded) {
  fragment f;
  EXPECT_FALSE(cspwire::UnmarshalExact(encoded, f));
  return f;
}

// Fragments of arbitrary `data` built as a sender would, for tests that need
// fragments the real sender never makes.
std::vector<fragment> RawFragments(const base::Bytes& data) {
  auto digest = base::crypto::Sha256(data);
  std::vector<fragment> out;
  std::uint64_t count = FragmentCount(data.size());
  for (std::uint64_t i = 0; i < count; ++i) {
    std::size_t begin = i * kFragmentPayloadBytes;
    std::size_t end = std::min<std::size_t>(begin + kFragmentPayloadBytes, data.size());
    out.push_back({std::string(kFragmentDomain), 1, base::NullableBytes(base::ByteView(digest)), i,
                   count, data.size(),
                   base::NullableBytes(base::ByteView(data).subspan(begin, end - begin))});
  }
  return out;
}

base::Bytes Encode(const fragment& f) { return ASSERT_VALUE(cspwire::Marshal(f)); }

void ExpectRefusedAndWiped(Assembler& a, base::ByteView next) {
  auto r = a.Add(next);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrPresentation));
  EXPECT_EQ(r.error().Message(), "Telvora presentation rejected");
  EXPECT_TRUE(a.finished());
  EXPECT_EQ(a.collected(), 0u);
}

// Feeds all fragments and returns the package.
Package Reassemble(const std::vector<base::Bytes>& fragments, base::ByteView digest) {
  Assembler a = NewAssembler(digest);
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    auto r = a.Add(fragments[i]);
    EXPECT_TRUE(r.has_value()) << "fragment " << i;
    if (!r) return {};
    EXPECT_EQ(r->complete, i + 1 == fragments.size());
    if (r->complete) {
      EXPECT_TRUE(a.finished());
      EXPECT_EQ(a.collected(), 0u);
      return r->package;
    }
    EXPECT_TRUE(r->package.empty());
  }
  return {};
}

TEST(Fragments, LargestPackageGivesFourteenAndReassembles) {
  base::NullableBytes picture(base::Bytes(65536, 0x5C));
  Package largest = ASSERT_VALUE(New(Compact(32768), picture, picture));
  auto fragments = ASSERT_VALUE(largest.Fragments());
  ASSERT_EQ(fragments.size(), 14u);
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    EXPECT_LE(fragments[i].size(), 16368u);
    fragment f = Decode(fragments[i]);
    EXPECT_EQ(f.Index, i);
    EXPECT_EQ(f.Total, 14u);
    EXPECT_EQ(f.Bytes, largest.Bytes().size());
    EXPECT_EQ(f.Domain, "QS presentation fragment v1");
    if (i + 1 < fragments.size()) {
      EXPECT_EQ(f.Payload.size(), 12288u);
    }
  }
  EXPECT_LT(Decode(fragments.back()).Payload.size(), 12288u);
  Package back = Reassemble(fragments, largest.SHA256());
  EXPECT_EQ(back.Bytes(), largest.Bytes());
  // One byte more in the text or a picture no longer makes a package.
  EXPECT_FALSE(New(Compact(32769), picture, picture).has_value());
  EXPECT_FALSE(New(Compact(32768), base::NullableBytes(base::Bytes(65537, 0)), picture));
}

TEST(Fragments, CutAtTwelveThousandTwoHundredEightyEightBytes) {
  Package one = PackageOfLength(12288);
  auto f1 = ASSERT_VALUE(one.Fragments());
  ASSERT_EQ(f1.size(), 1u);
  EXPECT_EQ(Decode(f1[0]).Payload.size(), 12288u);
  EXPECT_EQ(Reassemble(f1, one.SHA256()).Bytes(), one.Bytes());

  Package two = PackageOfLength(12289);
  auto f2 = ASSERT_VALUE(two.Fragments());
  ASSERT_EQ(f2.size(), 2u);
  EXPECT_EQ(Decode(f2[1]).Payload.size(), 1u);
  EXPECT_EQ(Decode(f2[1]).Total, 2u);
  EXPECT_EQ(Reassemble(f2, two.SHA256()).Bytes(), two.Bytes());

  EXPECT_FALSE(Package().Fragments().has_value());
}

class AssemblerTest : public testing::Test {
 protected:
  // Three fragments, the last one short.
  AssemblerTest()
      : package(
            ASSERT_VALUE(New(Compact(20000), base::NullableBytes(base::Bytes(16000, 0x77)), {}))) {
    fragments = ASSERT_VALUE(package.Fragments());
    EXPECT_EQ(fragments.size(), 3u);
    digest = package.SHA256();
  }
  Package package;
  std::vector<base::Bytes> fragments;
  std::array<std::uint8_t, 32> digest;
};

TEST_F(AssemblerTest, OutOfOrderIsRefusedAndEndsTheAssembly) {
  Assembler a = NewAssembler(digest);
  ExpectRefusedAndWiped(a, fragments[1]);
  ExpectRefusedAndWiped(a, fragments[0]);
}

TEST_F(AssemblerTest, DuplicateIsRefused) {
  Assembler a = NewAssembler(digest);
  ASSERT_TRUE(a.Add(fragments[0]).has_value());
  EXPECT_EQ(a.collected(), 12288u);
  ExpectRefusedAndWiped(a, fragments[0]);
  ExpectRefusedAndWiped(a, fragments[1]);
}

TEST_F(AssemblerTest, AfterSuccessEveryFragmentIsRefused) {
  ASSERT_FALSE(Reassemble(fragments, digest).empty());
  Assembler a = NewAssembler(digest);
  for (const auto& f : fragments) ASSERT_TRUE(a.Add(f).has_value());
  ExpectRefusedAndWiped(a, fragments[0]);
  ExpectRefusedAndWiped(a, fragments.back());
}

TEST_F(AssemblerTest, WrongDigestIsRefusedAtTheFirstFragment) {
  auto other = digest;
  other[31] ^= 1;
  Assembler a = NewAssembler(other);
  ExpectRefusedAndWiped(a, fragments[0]);
}

TEST_F(AssemblerTest, AbsentOrClearedAssemblerRefuses) {
  Assembler absent;
  EXPECT_TRUE(absent.finished());
  ExpectRefusedAndWiped(absent, fragments[0]);
  absent.Clear();  // nothing to do, no harm

  Assembler shortDigest = NewAssembler(base::ByteView(digest).first(31));
  ExpectRefusedAndWiped(shortDigest, fragments[0]);

  Assembler cleared = NewAssembler(digest);
  ASSERT_TRUE(cleared.Add(fragments[0]).has_value());
  cleared.Clear();
  EXPECT_TRUE(cleared.finished());
  EXPECT_EQ(cleared.collected(), 0u);
  ExpectRefusedAndWiped(cleared, fragments[1]);

  // A moved-from assembler is finished; the new owner carries on.
  Assembler first = NewAssembler(digest);
  ASSERT_TRUE(first.Add(fragments[0]).has_value());
  Assembler moved = std::move(first);
  EXPECT_TRUE(first.finished());
  ASSERT_TRUE(moved.Add(fragments[1]).has_value());
  ASSERT_TRUE(ASSERT_VALUE(moved.Add(fragments[2])).complete);
}

TEST_F(AssemblerTest, FragmentRuleViolationsAreRefused) {
  const fragment good0 = Decode(fragments[0]);
  const std::pair<const char*, std::function<void(fragment&)>> flaws[] = {
      {"domain", [](fragment& f) { f.Domain = "QS presentation fragment v2"; }},
      {"version", [](fragment& f) { f.Version = 2; }},
      {"digest short", [](fragment& f) { f.SHA256.mutable_bytes().pop_back(); }},
      {"digest absent", [](fragment& f) { f.SHA256.reset(); }},
      {"total 0", [](fragment& f) { f.Total = 0; }},
      {"total 17",
       [](fragment& f) {
         f.Total = 17;
         f.Bytes = 16 * 12288 + 1;
       }},
      {"total not bytes / 12288", [](fragment& f) { f.Total = 4; }},
      {"bytes 12289 with total 1",
       [](fragment& f) {
         f.Total = 1;
         f.Bytes = 12289;
       }},
      {"bytes 0", [](fragment& f) { f.Bytes = 0; }},
      {"index 1 first", [](fragment& f) { f.Index = 1; }},
      {"short non-final payload", [](fragment& f) { f.Payload.mutable_bytes().pop_back(); }},
      {"payload absent", [](fragment& f) { f.Payload.reset(); }},
      {"payload empty", [](fragment& f) { f.Payload = base::NullableBytes::Empty(); }},
  };
  for (const auto& [name, flaw] : flaws) {
    SCOPED_TRACE(name);
    fragment f = good0;
    flaw(f);
    Assembler a = NewAssembler(digest);
    ExpectRefusedAndWiped(a, Encode(f));
  }
  // Encodings the decoder refuses, or too long to decode at all.
  for (base::Bytes bad : {base::Bytes{}, base::Bytes(16369, 0xA7), base::Bytes{0xA0}, [&] {
                            auto b = fragments[0];
                            b.push_back(0);
                            return b;
                          }()}) {
    Assembler a = NewAssembler(digest);
    ExpectRefusedAndWiped(a, bad);
  }
}

TEST_F(AssemblerTest, LaterFragmentsMustMatchTheFirst) {
  const std::pair<const char*, std::function<void(fragment&)>> flaws[] = {
      {"total changed",
       [](fragment& f) {
         f.Total = 4;
         f.Bytes = 3 * 12288 + 5;
       }},
      {"bytes changed", [](fragment& f) { f.Bytes -= 1; }},
      {"short middle payload", [](fragment& f) { f.Payload.mutable_bytes().pop_back(); }},
      {"index skipped", [](fragment& f) { f.Index = 2; }},
  };
  for (const auto& [name, flaw] : flaws) {
    SCOPED_TRACE(name);
    Assembler a = NewAssembler(digest);
    ASSERT_TRUE(a.Add(fragments[0]).has_value());
    fragment f = Decode(fragments[1]);
    flaw(f);
    ExpectRefusedAndWiped(a, Encode(f));
  }
}

// Every heap copy of package bytes that assembling, parsing and reading make is
// wiped before it is freed: the fragments' decoded payloads and the
// re-encodings the exact decoder compares, the collected bytes, the package's
// decoded copy and the package itself, on success and on refusal.
TEST(Assembler, LeavesNoUnwipedCopyOfPackageBytes) {
  const std::string marker = "Zq9-Xw7_Kp3-Lm5_";  // base64url, so it fits the text too
  std::string text = "a.b.";
  while (text.size() < 8000) text += marker;
  base::Bytes avatar;
  while (avatar.size() < 8000) avatar.insert(avatar.end(), marker.begin(), marker.end());
  Package package = ASSERT_VALUE(New(text, base::NullableBytes(avatar), {}));
  auto fragments = ASSERT_VALUE(package.Fragments());
  ASSERT_EQ(fragments.size(), 2u);
  auto digest = package.SHA256();
  base::Bytes badLast = fragments[1];
  badLast[badLast.size() - 1] ^= 1;  // the digest no longer matches

  testkit::FreedMemoryWatch watch(base::AsBytes(marker));
  {
    Assembler a = NewAssembler(digest);
    ASSERT_TRUE(a.Add(fragments[0]).has_value());
    auto last = a.Add(fragments[1]);
    ASSERT_TRUE(last.has_value() && last->complete);
    Package copy = last->package;
    copy = Package(last->package);
    EXPECT_EQ(copy.SHA256(), digest);
    auto contents = ASSERT_VALUE(copy.UnverifiedContents());
    WipeAll(contents.presentation);
    WipeAll(contents.avatar);
  }
  {
    Assembler refused = NewAssembler(digest);
    ASSERT_TRUE(refused.Add(fragments[0]).has_value());
    EXPECT_FALSE(refused.Add(badLast).has_value());
    Assembler cleared = NewAssembler(digest);
    ASSERT_TRUE(cleared.Add(fragments[0]).has_value());
    cleared.Clear();
  }
  watch.Stop();
  EXPECT_EQ(watch.Unwiped(), 0u);
}

TEST(Assembler, LastFragmentMayNotOverrunBytes) {
  base::Bytes data(12289, 0x41);
  auto raw = RawFragments(data);
  ASSERT_EQ(raw.size(), 2u);
  raw[1].Payload.mutable_bytes().push_back(0x41);  // 12290 bytes collected
  Assembler a = NewAssembler(base::crypto::Sha256(data));
  ASSERT_TRUE(a.Add(Encode(raw[0])).has_value());
  ExpectRefusedAndWiped(a, Encode(raw[1]));
}

TEST(Assembler, ValidDigestOverAnInvalidPackageIsRefusedAtTheEnd) {
  // Version 2, otherwise a valid package.
  base::Bytes v2 = ASSERT_VALUE(New("a.b." + std::string(20000, 'c'), {}, {})).Bytes();
  ASSERT_EQ(v2[2], 0x01);
  v2[2] = 0x02;
  // 196608 bytes of anything: 16 fragments that pass every per-fragment rule.
  base::Bytes junk(196608, 0x00);
  for (const base::Bytes& data : {v2, junk}) {
    auto raw = RawFragments(data);
    Assembler a = NewAssembler(base::crypto::Sha256(data));
    for (std::size_t i = 0; i + 1 < raw.size(); ++i) {
      auto r = a.Add(Encode(raw[i]));
      ASSERT_TRUE(r.has_value()) << i;
      EXPECT_FALSE(r->complete);
    }
    EXPECT_EQ(a.collected(), (raw.size() - 1) * 12288);
    ExpectRefusedAndWiped(a, Encode(raw.back()));
  }
  EXPECT_EQ(RawFragments(junk).size(), 16u);
}

}  // namespace
}  // namespace csppresentation
