#include "base/hash.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace base::crypto {
namespace {

Bytes H(std::string_view hex) { return FromHex(hex).value(); }

Bytes Range(int from, int to) {
  Bytes out;
  for (int i = from; i < to; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

struct HashCase {
  HashAlgorithm algorithm;
  std::string message;
  std::string digest;
};

// FIPS 180-2 examples.
const HashCase kHashCases[] = {
    {HashAlgorithm::kSha256, "abc",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {HashAlgorithm::kSha256, "",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {HashAlgorithm::kSha256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {HashAlgorithm::kSha512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
};

std::string OneShot(HashAlgorithm a, ByteView m) {
  return a == HashAlgorithm::kSha256 ? ToHex(Sha256(m)) : ToHex(Sha512(m));
}
std::string OneShotParts(HashAlgorithm a, ByteView x, ByteView y) {
  return a == HashAlgorithm::kSha256 ? ToHex(Sha256({x, y})) : ToHex(Sha512({x, y}));
}

// Feeds `m` in pieces of `step` bytes, twice, to check that Final() starts over.
template <typename Hasher>
void ExpectIncremental(ByteView m, const std::string& want) {
  Hasher hasher;
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, m.size() + 1}) {
    for (std::size_t i = 0; i < m.size(); i += step)
      hasher.Update(m.subspan(i, std::min(step, m.size() - i)));
    EXPECT_EQ(ToHex(hasher.Final()), want) << "step " << step;
  }
  Hasher moved = std::move(hasher);
  moved.Update(m);
  EXPECT_EQ(ToHex(moved.Final()), want);
}

TEST(Hash, PublishedDigestsThroughEveryForm) {
  for (const auto& c : kHashCases) {
    SCOPED_TRACE(c.message);
    ByteView m = AsBytes(c.message);
    EXPECT_EQ(OneShot(c.algorithm, m), c.digest);
    std::size_t half = m.size() / 2;
    EXPECT_EQ(OneShotParts(c.algorithm, m.first(half), m.subspan(half)), c.digest);
    if (c.algorithm == HashAlgorithm::kSha256)
      ExpectIncremental<Sha256Hasher>(m, c.digest);
    else
      ExpectIncremental<Sha512Hasher>(m, c.digest);
  }
}

struct HmacCase {
  Bytes key;
  std::string data;
  std::string sha256;
  std::string sha512;
};

TEST(Hmac, Rfc4231AndEmptyKey) {
  const HmacCase cases[] = {
      // RFC 4231 test case 1
      {Bytes(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
       "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      // RFC 4231 test case 2
      {ToBytes("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
       "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      // RFC 4231 test case 6: a key longer than either block is hashed first.
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
       "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
      // Empty key, cross-checked with Python's hmac module.
      {Bytes{}, "message", "eb08c1f56d5ddee07f7bdf80468083da06b64cf4fac64fe3a90883df5feacae4", ""},
      // Keys of one block: SHA-256's block (under SHA-512's) and SHA-512's
      // (over SHA-256's, so hashed first there), cross-checked with Python.
      {Bytes(64, 0xaa), "block", "17fdf183abeadb3f439b70ca7d86f064900bd9e62791d5a5b0e6e3cd8db333b1",
       "2c3be97dbcbafe1441e5db6208d425262cd3d0f98d299b153b299084551b386e"
       "2900b9c7bd5d99f0f28a6af3c4938d42f43b9071bdcfbb9f547e9423746051b2"},
      {Bytes(128, 0xaa), "block",
       "b984c3867595bca1c9d687e13ff093b0ebc37025bfea78160c30463ff32b262c",
       "0313d3e0d8c141655e4e7498577a81fe8a8879c2d23fc3c7696d1f0e0d9a2627"
       "06e5105d3a7ffab46feb3384ad88b8f9dc92b52ecb3970e7a4feee884e02add1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    ByteView d = AsBytes(c.data);
    EXPECT_EQ(ToHex(HmacSha256(c.key, d)), c.sha256);
    EXPECT_EQ(ToHex(HmacSha256(c.key, {d.first(3), d.subspan(3)})), c.sha256);
    if (c.sha512.empty()) continue;
    EXPECT_EQ(ToHex(HmacSha512(c.key, d)), c.sha512);
    EXPECT_EQ(ToHex(HmacSha512(c.key, {d.first(3), ByteView(), d.subspan(3)})), c.sha512);
  }
}

struct HkdfCase {
  const char* name;
  HashAlgorithm algorithm;
  Bytes ikm, salt, info;
  std::string prk, okm;
};

TEST(Hkdf, Rfc5869AndEdgeInputs) {
  const HkdfCase cases[] = {
      {"RFC 5869 case 1", HashAlgorithm::kSha256, Bytes(22, 0x0b), H("000102030405060708090a0b0c"),
       H("f0f1f2f3f4f5f6f7f8f9"),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"RFC 5869 case 2", HashAlgorithm::kSha256, Range(0x00, 0x50), Range(0x60, 0xb0),
       Range(0xb0, 0x100), "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"RFC 5869 case 3 (empty salt and info)",
       HashAlgorithm::kSha256,
       Bytes(22, 0x0b),
       {},
       {},
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
      // The rows below were cross-checked with python3-cryptography.
      {"empty ikm",
       HashAlgorithm::kSha256,
       {},
       ToBytes("salt"),
       ToBytes("info"),
       "379d7f7966f400cb6e3c0b2cca4bf8a2db03b8c81fef8020015b5a3103c30460",
       "7aac7b8120501c2c8e1ee50e6cde135361e99ceb9d8d406ac528b9e9175614c0"},
      {"SHA-512", HashAlgorithm::kSha512, ToBytes("ikm"), ToBytes("salt"), ToBytes("info"),
       "56cc15664b2dcaa57ae910751a1c03a80768a7abb0d4bf491d99d7949bc2c3a7"
       "7d423e8b8c91379f35b9966744d12fbb4440f42bbaa0159fc78cd635983cb506",
       "f8666bd3fdd88840c947614272dd065c71c541b0de03ff738644dffc3facec64"
       "6317f3819f453c7f0c4b4fb70680b07f020c3e26ce190895b104a4f8d4770f07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t length = c.okm.size() / 2;
    SecretBytes prk = HkdfExtract(c.algorithm, c.salt, c.ikm);
    EXPECT_EQ(ToHex(prk.view()), c.prk);
    auto expanded = HkdfExpand(c.algorithm, prk.view(), c.info, length);
    ASSERT_TRUE(expanded) << expanded.error();
    EXPECT_EQ(ToHex(expanded->view()), c.okm);
    auto full = Hkdf(c.algorithm, c.ikm, c.salt, c.info, length);
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(ToHex(full->view()), c.okm);
  }
}

TEST(Hkdf, OutputLengthBounds) {
  Bytes prk(32, 1);
  for (auto [algorithm, max] : {std::pair{HashAlgorithm::kSha256, std::size_t{255 * 32}},
                                std::pair{HashAlgorithm::kSha512, std::size_t{255 * 64}}}) {
    EXPECT_TRUE(HkdfExpand(algorithm, prk, {}, max));
    for (std::size_t bad : {std::size_t{0}, max + 1}) {
      SCOPED_TRACE(bad);
      auto expanded = HkdfExpand(algorithm, prk, {}, bad);
      ASSERT_FALSE(expanded);
      EXPECT_TRUE(Is(expanded.error(), ErrHkdfLength));
      auto full = Hkdf(algorithm, prk, {}, {}, bad);
      ASSERT_FALSE(full);
      EXPECT_TRUE(Is(full.error(), ErrHkdfLength));
    }
  }
}

// Each thread hashes with its own state: threads deriving at once get what one
// thread alone gets.
TEST(Hkdf, ThreadsDeriveAsOneThreadDoes) {
  constexpr int kThreads = 4;
  auto derive = [](int i) {
    Bytes ikm(40, static_cast<std::uint8_t>(i));
    auto okm = Hkdf(i % 2 ? HashAlgorithm::kSha512 : HashAlgorithm::kSha256, ikm, ToBytes("salt"),
                    ToBytes("info"), 100);
    return okm ? ToHex(okm->view()) + ToHex(HmacSha256(ikm, ToBytes("m"))) + ToHex(Sha512(ikm))
               : std::string();
  };
  std::vector<std::string> want(kThreads), got(kThreads);
  for (int i = 0; i < kThreads; ++i) want[i] = derive(i);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 200; ++round) {
        std::string d = derive(i);
        if (d != want[i] || round == 0) got[i] = d;
      }
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(got[i], want[i]) << "thread " << i;
}

}  // namespace
}  // namespace base::crypto
