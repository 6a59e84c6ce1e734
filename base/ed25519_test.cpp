#include "base/ed25519.h"
#include "base/ed25519_once.h"

#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/testing/scripted_random.h"

namespace base::crypto {
namespace {

Bytes H(std::string_view hex) { return FromHex(hex).value(); }

// `signature` with L, the order of the base point, added to its S half
// (little-endian): the same signature to a lax verifier, refused by a
// strict one. The signatures used here have S well below 2^253 - L, so the
// sum does not carry out.
Bytes WithOrderAdded(const Bytes& signature) {
  const Bytes order = H("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  Bytes out = signature;
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned sum = out[32 + i] + order[i] + carry;
    out[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return out;
}

struct SignCase {
  const char* name;
  Bytes seed, publicKey, message, signature;
};

Bytes LongMessage() {
  Bytes m(1000);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return m;
}

// A message longer than a scope keeps verifies, again, as usual, and is
// refused once changed.
void ExpectAMessageTooLongToKeepVerifiedAsUsual(const Ed25519KeyPair& pair) {
  Bytes large(Ed25519VerifiedOnce::kMaxMessageBytes + 1, 0x5C);
  auto signature = Ed25519Sign(pair.privateKey.view(), large);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(Ed25519Verify(pair.publicKey, large, *signature));
  EXPECT_TRUE(Ed25519Verify(pair.publicKey, large, *signature));
  large.back() ^= 0x01;
  EXPECT_FALSE(Ed25519Verify(pair.publicKey, large, *signature));
}

std::vector<SignCase> Cases() {
  return {
      {"RFC 8032 test 1",
       H("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"),
       H("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"),
       {},
       H("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
         "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")},
      {"RFC 8032 test 2", H("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"),
       H("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"), H("72"),
       H("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
         "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00")},
      {"RFC 8032 test 3", H("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7"),
       H("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"), H("af82"),
       H("6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
         "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a")},
      // 1000 bytes, signed by python3-cryptography with the test 1 key.
      {"long message", H("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"),
       H("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"), LongMessage(),
       H("601900767b7db995d6cbbd8c41e6b2f5b2dac0e6390247d6868aa8e7efb7ba27"
         "546298e6a9e237fe9dd44b72f4743691e5ff242eb102ef1229ac86727e227402")},
  };
}

TEST(Ed25519, PublishedVectors) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto pair = Ed25519FromSeed(c.seed);
    ASSERT_TRUE(pair) << pair.error();
    EXPECT_EQ(ToHex(pair->publicKey), ToHex(c.publicKey));
    EXPECT_EQ(ToHex(pair->privateKey.view()), ToHex(Concat({c.seed, c.publicKey})));
    auto signature = Ed25519Sign(pair->privateKey.view(), c.message);
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ(ToHex(*signature), ToHex(c.signature));
    EXPECT_TRUE(Ed25519Verify(c.publicKey, c.message, c.signature));

    Bytes badMessage = c.message;
    badMessage.push_back(0);
    EXPECT_FALSE(Ed25519Verify(c.publicKey, badMessage, c.signature));
    for (std::size_t at : {std::size_t{0}, std::size_t{40}}) {
      Bytes badSignature = c.signature;
      badSignature[at] ^= 0x04;
      EXPECT_FALSE(Ed25519Verify(c.publicKey, c.message, badSignature)) << at;
    }
  }
}

TEST(Ed25519, GenerateDrawsTheSeedFromRandom) {
  Bytes seed = H("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  ScriptedRandom random(seed);
  Ed25519KeyPair pair = Ed25519Generate(random);
  EXPECT_EQ(ToHex(pair.publicKey),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  std::ostringstream os;
  os << pair;
  EXPECT_EQ(os.str(),
            "Ed25519 key pair d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a "
            "[redacted]");

  Ed25519KeyPair fresh = Ed25519Generate(SystemRandom());
  auto signature = Ed25519Sign(fresh.privateKey.view(), AsBytes("hello"));
  ASSERT_TRUE(signature);
  EXPECT_TRUE(Ed25519Verify(fresh.publicKey, AsBytes("hello"), *signature));
}

TEST(Ed25519, RefusesWrongSizes) {
  auto pair = Ed25519FromSeed(Bytes(32, 1));
  ASSERT_TRUE(pair);
  // A 32-byte seed passed where the 64-byte private key belongs.
  auto signature = Ed25519Sign(pair->privateKey.view().first(32), AsBytes("m"));
  ASSERT_FALSE(signature);
  EXPECT_TRUE(Is(signature.error(), ErrEd25519PrivateKeySize));
  EXPECT_EQ(signature.error().Message(), "Ed25519 private key must be 64 bytes");

  for (std::size_t size : {0, 31, 33, 64}) {
    auto bad = Ed25519FromSeed(Bytes(size));
    ASSERT_FALSE(bad) << size;
    EXPECT_TRUE(Is(bad.error(), ErrEd25519SeedSize));
  }

  auto good = Ed25519Sign(pair->privateKey.view(), AsBytes("m"));
  ASSERT_TRUE(good);
  EXPECT_FALSE(Ed25519Verify(ByteView(pair->publicKey).first(31), AsBytes("m"), *good));
  EXPECT_FALSE(Ed25519Verify(pair->publicKey, AsBytes("m"), ByteView(*good).first(63)));
}

TEST(Ed25519, RefusesAPrivateKeyWhosePublicHalfIsNotItsOwn) {
  auto pair = Ed25519FromSeed(Bytes(32, 1));
  auto other = Ed25519FromSeed(Bytes(32, 2));
  ASSERT_TRUE(pair && other);
  Bytes mixed = Concat({pair->privateKey.view().first(32), other->publicKey});
  auto signature = Ed25519Sign(mixed, AsBytes("m"));
  ASSERT_FALSE(signature);
  EXPECT_TRUE(Is(signature.error(), ErrEd25519KeyMismatch));
}

// A signing key made once signs exactly as the raw-key entry point does, from
// either form of the key.
TEST(Ed25519SigningKey, SignsThePublishedVectors) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto fromSeed = Ed25519SigningKey::FromSeed(c.seed);
    ASSERT_TRUE(fromSeed) << fromSeed.error();
    auto fromPrivate = Ed25519SigningKey::FromPrivateKey(Concat({c.seed, c.publicKey}));
    ASSERT_TRUE(fromPrivate) << fromPrivate.error();
    Ed25519SigningKey copy = fromPrivate->Clone();
    for (const Ed25519SigningKey* key : {&*fromSeed, &*fromPrivate, &copy}) {
      EXPECT_EQ(ToHex(key->PublicKey()), ToHex(c.publicKey));
      EXPECT_EQ(ToHex(key->Sign(c.message)), ToHex(c.signature));
    }
  }
}

TEST(Ed25519SigningKey, RefusesWhatTheRawKeyEntryPointRefuses) {
  auto pair = Ed25519FromSeed(Bytes(32, 1));
  auto other = Ed25519FromSeed(Bytes(32, 2));
  ASSERT_TRUE(pair && other);
  struct Case {
    const char* name;
    Bytes key;
    Error want;
  };
  const Case cases[] = {
      {"seed ‖ another key's public half",
       Concat({pair->privateKey.view().first(32), other->publicKey}), ErrEd25519KeyMismatch},
      {"seed ‖ zero", Concat({pair->privateKey.view().first(32), Bytes(32)}),
       ErrEd25519KeyMismatch},
      {"seed alone", ToBytes(pair->privateKey.view().first(32)), ErrEd25519PrivateKeySize},
      {"empty", Bytes{}, ErrEd25519PrivateKeySize},
      {"65 bytes", Concat({pair->privateKey.view(), Bytes(1)}), ErrEd25519PrivateKeySize},
  };
  for (const Case& c : cases) {
    auto key = Ed25519SigningKey::FromPrivateKey(c.key);
    ASSERT_FALSE(key) << c.name;
    EXPECT_TRUE(Is(key.error(), c.want)) << c.name << ": " << key.error();
    auto raw = Ed25519Sign(c.key, AsBytes("m"));
    ASSERT_FALSE(raw) << c.name;
    EXPECT_TRUE(Is(raw.error(), c.want)) << c.name;
  }
  for (std::size_t size : {0, 31, 33, 64}) {
    auto bad = Ed25519SigningKey::FromSeed(Bytes(size));
    ASSERT_FALSE(bad) << size;
    EXPECT_TRUE(Is(bad.error(), ErrEd25519SeedSize));
  }
}

TEST(Ed25519SigningKey, PrintsOnlyItsPublicKey) {
  const SignCase c = Cases()[0];
  auto key = Ed25519SigningKey::FromSeed(c.seed);
  ASSERT_TRUE(key) << key.error();
  const std::string want =
      "Ed25519 signing key d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a "
      "[redacted]";
  std::ostringstream os;
  os << *key;
  EXPECT_EQ(os.str(), want);
  EXPECT_EQ(testing::PrintToString(*key), want);
  EXPECT_EQ(os.str().find(ToHex(c.seed)), std::string::npos);
}

// Signatures a lax verifier would accept: S not reduced modulo the group order,
// and the identity as both public key and R, which "verifies" any message.
TEST(Ed25519, VerificationIsStrict) {
  const SignCase c = Cases()[0];
  const Bytes malleable = WithOrderAdded(c.signature);
  // S + L still fits the 32 bytes.
  ASSERT_LT(malleable[63], 0x20);
  EXPECT_FALSE(Ed25519Verify(c.publicKey, c.message, malleable));

  Bytes identity(32);
  identity[0] = 1;
  EXPECT_FALSE(Ed25519Verify(identity, AsBytes("any message"), Concat({identity, Bytes(32)})));
}

// Each accepted signature is asked again with every byte of key, message and
// signature changed in turn, so that an answer kept for one set of bytes can
// only serve those exact bytes.
void ExpectOnlyTheExactBytesVerify(const SignCase& c) {
  EXPECT_TRUE(Ed25519Verify(c.publicKey, c.message, c.signature));
  EXPECT_TRUE(Ed25519Verify(c.publicKey, c.message, c.signature));
  Bytes longer = c.message;
  longer.push_back(0);
  EXPECT_FALSE(Ed25519Verify(c.publicKey, longer, c.signature));
  if (!c.message.empty()) {
    Bytes shorter(c.message.begin(), c.message.end() - 1);
    EXPECT_FALSE(Ed25519Verify(c.publicKey, shorter, c.signature));
  }
  for (std::size_t at = 0; at < c.message.size();
       at += std::max<std::size_t>(1, c.message.size() / 7)) {
    Bytes changed = c.message;
    changed[at] ^= 0x01;
    EXPECT_FALSE(Ed25519Verify(c.publicKey, changed, c.signature)) << "message byte " << at;
  }
  for (std::size_t at = 0; at < 64; ++at) {
    Bytes changed = c.signature;
    changed[at] ^= 0x01;
    EXPECT_FALSE(Ed25519Verify(c.publicKey, c.message, changed)) << "signature byte " << at;
  }
  for (std::size_t at = 0; at < 32; ++at) {
    Bytes changed = c.publicKey;
    changed[at] ^= 0x01;
    EXPECT_FALSE(Ed25519Verify(changed, c.message, c.signature)) << "key byte " << at;
  }
  EXPECT_TRUE(Ed25519Verify(c.publicKey, c.message, c.signature));
}

TEST(Ed25519VerifiedOnce, AnswersAgainOnlyForTheExactBytesItAccepted) {
  Ed25519VerifiedOnce once;
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    ExpectOnlyTheExactBytesVerify(c);
  }
  // A refusal is not kept: the same bytes are refused again, and the right
  // ones still pass afterwards.
  const SignCase c = Cases()[1];
  Bytes bad = c.signature;
  bad[63] ^= 0x10;
  EXPECT_FALSE(Ed25519Verify(c.publicKey, c.message, bad));
  EXPECT_FALSE(Ed25519Verify(c.publicKey, c.message, bad));
  EXPECT_TRUE(Ed25519Verify(c.publicKey, c.message, c.signature));
}

TEST(Ed25519VerifiedOnce, NestedScopesAndOtherThreadsVerifyAsUsual) {
  const std::vector<SignCase> cases = Cases();
  {
    Ed25519VerifiedOnce outer;
    EXPECT_TRUE(Ed25519Verify(cases[0].publicKey, cases[0].message, cases[0].signature));
    {
      Ed25519VerifiedOnce inner;
      ExpectOnlyTheExactBytesVerify(cases[0]);
    }
    // The inner scope's end leaves the outer one open.
    ExpectOnlyTheExactBytesVerify(cases[0]);
    std::thread other([&] {
      ExpectOnlyTheExactBytesVerify(cases[2]);
      Ed25519VerifiedOnce own;
      ExpectOnlyTheExactBytesVerify(cases[3]);
    });
    other.join();
  }
  // After the scope: as before it.
  for (const auto& c : cases) ExpectOnlyTheExactBytesVerify(c);
}

TEST(Ed25519VerifiedOnce, StrictnessHoldsInsideAScope) {
  Ed25519VerifiedOnce once;
  const SignCase c = Cases()[0];
  EXPECT_TRUE(Ed25519Verify(c.publicKey, c.message, c.signature));
  EXPECT_FALSE(Ed25519Verify(c.publicKey, c.message, WithOrderAdded(c.signature)));
  // More signatures than are kept, and a message longer than is kept, verify
  // as usual.
  auto pair = Ed25519FromSeed(c.seed);
  ASSERT_TRUE(pair);
  for (std::size_t i = 0; i < Ed25519VerifiedOnce::kMaxEntries + 4; ++i) {
    Bytes message(8, std::uint8_t(i));
    auto signature = Ed25519Sign(pair->privateKey.view(), message);
    ASSERT_TRUE(signature);
    EXPECT_TRUE(Ed25519Verify(pair->publicKey, message, *signature));
    message[0] ^= 0x80;
    EXPECT_FALSE(Ed25519Verify(pair->publicKey, message, *signature));
  }
  ExpectAMessageTooLongToKeepVerifiedAsUsual(*pair);
}

// Kept for the process: answers only the exact bytes accepted, inside the
// scope on this thread and on another thread with its own scope, alone or
// nested with a per-operation scope either way round; refusals are not kept.
TEST(Ed25519KeptForProcess, AnswersOnlyTheExactBytesItKeptOnAnyThread) {
  const std::vector<SignCase> cases = Cases();
  {
    Ed25519KeptForProcess kept;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ExpectOnlyTheExactBytesVerify(c);
    }
    const SignCase c = cases[1];
    Bytes bad = c.signature;
    bad[63] ^= 0x10;
    EXPECT_FALSE(Ed25519Verify(c.publicKey, c.message, bad));
    EXPECT_FALSE(Ed25519Verify(c.publicKey, c.message, bad));
    EXPECT_TRUE(Ed25519Verify(c.publicKey, c.message, c.signature));
  }
  std::thread other([&] {
    ExpectOnlyTheExactBytesVerify(cases[0]);  // no scope: verified as usual
    {
      Ed25519KeptForProcess kept;  // the bytes this thread did not verify itself
      for (const auto& c : cases) ExpectOnlyTheExactBytesVerify(c);
    }
    Ed25519VerifiedOnce once;
    {
      Ed25519KeptForProcess kept;
      ExpectOnlyTheExactBytesVerify(cases[2]);
    }
    ExpectOnlyTheExactBytesVerify(cases[3]);
  });
  other.join();
  {
    Ed25519KeptForProcess outer;
    {
      Ed25519KeptForProcess inner;
      Ed25519VerifiedOnce once;
      ExpectOnlyTheExactBytesVerify(cases[0]);
    }
    // The inner scope's end leaves the outer one open.
    ExpectOnlyTheExactBytesVerify(cases[1]);
  }
  for (const auto& c : cases) ExpectOnlyTheExactBytesVerify(c);
}

// More signatures than are kept: the oldest give way and every one still
// verifies exactly as before; a message longer than is kept, and a
// non-canonical signature, verify as usual.
TEST(Ed25519KeptForProcess, BoundedAndStrict) {
  Ed25519KeptForProcess kept;
  const SignCase c = Cases()[0];
  auto pair = Ed25519FromSeed(c.seed);
  ASSERT_TRUE(pair);
  std::vector<std::pair<Bytes, std::array<std::uint8_t, 64>>> signedMessages;
  for (std::size_t i = 0; i < 2 * Ed25519KeptForProcess::kMaxKept + 3; ++i) {
    Bytes message(16, std::uint8_t(i));
    auto signature = Ed25519Sign(pair->privateKey.view(), message);
    ASSERT_TRUE(signature);
    signedMessages.push_back({message, *signature});
  }
  for (int round = 0; round < 2; ++round) {
    for (auto& [message, signature] : signedMessages) {
      EXPECT_TRUE(Ed25519Verify(pair->publicKey, message, signature));
      Bytes other = message;
      other[0] ^= 0x80;
      EXPECT_FALSE(Ed25519Verify(pair->publicKey, other, signature));
    }
  }
  EXPECT_TRUE(Ed25519Verify(c.publicKey, c.message, c.signature));
  EXPECT_FALSE(Ed25519Verify(c.publicKey, c.message, WithOrderAdded(c.signature)));
  ExpectAMessageTooLongToKeepVerifiedAsUsual(*pair);
}

}  // namespace
}  // namespace base::crypto
