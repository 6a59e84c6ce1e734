#include "base/aead.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>

#include "testkit/error_assert.h"

namespace base::crypto {
namespace {

Bytes H(std::string_view hex) { return FromHex(hex).value(); }

bool AllZero(ByteView v) {
  return std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b == 0; });
}

struct AeadVector {
  const char* name;
  AeadAlgorithm algorithm;
  Bytes key, nonce, aad, plaintext, sealed;
};

std::vector<AeadVector> Vectors() {
  return {
      {"RFC 8439 2.8.2", AeadAlgorithm::kChaCha20Poly1305,
       H("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"),
       H("070000004041424344454647"), H("50515253c0c1c2c3c4c5c6c7"),
       ToBytes("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for "
               "the future, sunscreen would be it."),
       H("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
         "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
         "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
         "3ff4def08e4b7a9de576d26586cec64b6116"
         "1ae10b594f09e26a7e902ecbd0600691")},
      // Empty message: the tag alone, cross-checked with python3-cryptography.
      {"ChaCha20-Poly1305 empty",
       AeadAlgorithm::kChaCha20Poly1305,
       Bytes(32),
       Bytes(12),
       {},
       {},
       H("4eb972c9a8fb3a1b382bb4d36f5ffad1")},
      // The GCM specification's AES-256 test cases 13, 14 and 16.
      {"GCM case 13",
       AeadAlgorithm::kAes256Gcm,
       Bytes(32),
       Bytes(12),
       {},
       {},
       H("530f8afbc74536b9a963b4f1c4cb738b")},
      {"GCM case 14",
       AeadAlgorithm::kAes256Gcm,
       Bytes(32),
       Bytes(12),
       {},
       Bytes(16),
       H("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919")},
      {"GCM case 16", AeadAlgorithm::kAes256Gcm,
       H("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"),
       H("cafebabefacedbaddecaf888"), H("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
       H("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
         "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39"),
       H("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
         "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
         "76fc6ece0f4e1768cddf8853bb2d551b")},
  };
}

TEST(Aead, PublishedVectorsWithReusedKey) {
  for (const auto& v : Vectors()) {
    SCOPED_TRACE(v.name);
    auto aead = Aead::New(v.algorithm, v.key);
    ASSERT_TRUE(aead) << aead.error();
    // Another record first, so the vector runs on a context that was used before.
    Bytes other(37 + kAeadTagSize);
    ASSERT_FALSE(aead->Seal(Bytes(12, 0xee), ToBytes("x"), Bytes(37, 0x55), other));
    Bytes otherPlain(37);
    ASSERT_FALSE(aead->Open(Bytes(12, 0xee), ToBytes("x"), other, otherPlain));
    // And a refused record: sealing and opening share the key's context, so
    // neither a direction nor a failure may carry over to the next record.
    other[0] ^= 1;
    ASSERT_TRUE(aead->Open(Bytes(12, 0xee), ToBytes("x"), other, otherPlain));

    Bytes sealed(v.plaintext.size() + kAeadTagSize);
    ASSERT_FALSE(aead->Seal(v.nonce, v.aad, v.plaintext, sealed));
    EXPECT_EQ(ToHex(sealed), ToHex(v.sealed));
    Bytes opened(v.plaintext.size());
    ASSERT_FALSE(aead->Open(v.nonce, v.aad, v.sealed, opened));
    EXPECT_EQ(opened, v.plaintext);

    auto oneShot = AeadSeal(v.algorithm, v.key, v.nonce, v.aad, v.plaintext);
    ASSERT_TRUE(oneShot) << oneShot.error();
    EXPECT_EQ(*oneShot, v.sealed);
    auto oneOpen = AeadOpen(v.algorithm, v.key, v.nonce, v.aad, v.sealed);
    ASSERT_TRUE(oneOpen) << oneOpen.error();
    EXPECT_EQ(ToBytes(oneOpen->view()), v.plaintext);
  }
}

TEST(Aead, SealsAndOpensInPlace) {
  for (auto algorithm : {AeadAlgorithm::kChaCha20Poly1305, AeadAlgorithm::kAes256Gcm}) {
    auto aead = Aead::New(algorithm, Bytes(32, 7));
    ASSERT_TRUE(aead);
    Bytes plain(70000);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 31);
    Bytes buf = plain;
    buf.resize(plain.size() + kAeadTagSize);
    Bytes nonce(12, 1);
    ASSERT_FALSE(aead->Seal(nonce, {}, ByteView(buf).first(plain.size()), buf));
    EXPECT_EQ(buf, ASSERT_VALUE(AeadSeal(algorithm, Bytes(32, 7), nonce, {}, plain)));
    ASSERT_FALSE(aead->Open(nonce, {}, buf, MutableByteView(buf).first(plain.size())));
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));
  }
}

// Every change to what was sealed is refused, and no unauthenticated plaintext
// is left in the output buffer.
// ChaCha20-Poly1305 straight from OpenSSL's EVP interface, as an outside
// reference for records on either side of kAeadShortRecord.
Bytes EvpChaChaSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plain) {
  Bytes out(plain.size() + kAeadTagSize);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok =
      ctx != nullptr &&
      EVP_EncryptInit_ex2(ctx, EVP_chacha20_poly1305(), key.data(), nonce.data(), nullptr) == 1 &&
      EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx, out.data() + plain.size(), &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok ? out : Bytes();
}

TEST(Aead, ChaChaRecordsOfEverySizeMatchTheCipher) {
  const Bytes key = H("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes aad = ToBytes("header");
  auto aead = Aead::New(AeadAlgorithm::kChaCha20Poly1305, key);
  ASSERT_TRUE(aead) << aead.error();
  // Short records after long ones too, on the same Aead.
  const std::size_t sizes[] = {0,    1,  kAeadShortRecord - 1, kAeadShortRecord,
                               3000, 17, kAeadShortRecord + 1, kAeadShortRecord - 1};
  std::uint8_t counter = 0;
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    Bytes nonce(12, 0);
    nonce[11] = ++counter;
    Bytes plain(size);
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + size);
    Bytes want = EvpChaChaSeal(key, nonce, aad, plain);
    ASSERT_EQ(want.size(), size + kAeadTagSize);

    Bytes buf = plain;
    buf.resize(size + kAeadTagSize);
    ASSERT_FALSE(aead->Seal(nonce, aad, ByteView(buf).first(size), buf));
    EXPECT_EQ(ToHex(buf), ToHex(want));
    ASSERT_FALSE(aead->Open(nonce, aad, buf, MutableByteView(buf).first(size)));
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));

    want.back() ^= 1;
    Bytes out(size, 0xaa);
    EXPECT_TRUE(Is(aead->Open(nonce, aad, want, out), ErrAeadAuthentication));
    EXPECT_TRUE(AllZero(out));
  }
  Aead moved = std::move(*aead);
  Bytes sealed(kAeadTagSize);
  EXPECT_TRUE(Is(aead->Seal(Bytes(12), {}, {}, sealed), ErrAeadFailed));
  EXPECT_FALSE(moved.Seal(Bytes(12), {}, {}, sealed));
}

TEST(Aead, RefusesTamperingAndWipesOutput) {
  struct Tamper {
    const char* name;
    void (*apply)(Bytes& nonce, Bytes& aad, Bytes& sealed);
  };
  const Tamper tampers[] = {
      {"ciphertext bit", [](Bytes&, Bytes&, Bytes& s) { s[3] ^= 0x01; }},
      {"tag bit", [](Bytes&, Bytes&, Bytes& s) { s.back() ^= 0x80; }},
      {"aad byte", [](Bytes&, Bytes& a, Bytes&) { a[0] ^= 0x01; }},
      {"aad dropped", [](Bytes&, Bytes& a, Bytes&) { a.clear(); }},
      {"nonce bit", [](Bytes& n, Bytes&, Bytes&) { n[11] ^= 0x01; }},
      {"truncated", [](Bytes&, Bytes&, Bytes& s) { s.pop_back(); }},
      {"extended", [](Bytes&, Bytes&, Bytes& s) { s.push_back(0); }},
      {"shorter than a tag", [](Bytes&, Bytes&, Bytes& s) { s.resize(kAeadTagSize - 1); }},
  };
  for (auto algorithm : {AeadAlgorithm::kChaCha20Poly1305, AeadAlgorithm::kAes256Gcm}) {
    Bytes key(32, 9);
    auto aead = Aead::New(algorithm, key);
    ASSERT_TRUE(aead);
    const Bytes plain = ToBytes("attack at dawn, bring the good biscuits");
    const Bytes nonce0(12, 3), aad0 = ToBytes("record 1");
    Bytes sealed0(plain.size() + kAeadTagSize);
    ASSERT_FALSE(aead->Seal(nonce0, aad0, plain, sealed0));
    for (const auto& t : tampers) {
      SCOPED_TRACE(t.name);
      Bytes nonce = nonce0, aad = aad0, sealed = sealed0;
      t.apply(nonce, aad, sealed);
      Bytes out(sealed.size() >= kAeadTagSize ? sealed.size() - kAeadTagSize : 4, 0xaa);
      Error err = aead->Open(nonce, aad, sealed, out);
      EXPECT_TRUE(Is(err, ErrAeadAuthentication)) << err;
      EXPECT_TRUE(AllZero(out));
      auto oneShot = AeadOpen(algorithm, key, nonce, aad, sealed);
      ASSERT_FALSE(oneShot);
      EXPECT_TRUE(Is(oneShot.error(), ErrAeadAuthentication));
    }
    // The context is still good after the refusals.
    Bytes out(plain.size());
    EXPECT_FALSE(aead->Open(nonce0, aad0, sealed0, out));
    EXPECT_EQ(out, plain);
  }
}

TEST(Aead, RefusesWrongSizes) {
  for (std::size_t keySize : {0, 16, 31, 33}) {
    auto aead = Aead::New(AeadAlgorithm::kChaCha20Poly1305, Bytes(keySize));
    ASSERT_FALSE(aead);
    EXPECT_TRUE(Is(aead.error(), ErrAeadKeySize));
    EXPECT_TRUE(
        Is(testkit::ErrorOf(AeadSeal(AeadAlgorithm::kAes256Gcm, Bytes(keySize), Bytes(12), {}, {})),
           ErrAeadKeySize));
  }
  auto aead = Aead::New(AeadAlgorithm::kAes256Gcm, Bytes(32));
  ASSERT_TRUE(aead);
  Bytes plain(10), sealed(10 + kAeadTagSize), opened(10);
  ASSERT_FALSE(aead->Seal(Bytes(12), {}, plain, sealed));
  for (std::size_t nonceSize : {0, 8, 11, 13, 24}) {
    SCOPED_TRACE(nonceSize);
    EXPECT_TRUE(Is(aead->Seal(Bytes(nonceSize), {}, plain, sealed), ErrAeadNonceSize));
    EXPECT_TRUE(Is(aead->Open(Bytes(nonceSize), {}, sealed, opened), ErrAeadNonceSize));
  }
  for (std::size_t outSize : {0, 9, 11, 25, 27}) {
    SCOPED_TRACE(outSize);
    Bytes out(outSize);
    EXPECT_TRUE(Is(aead->Seal(Bytes(12), {}, plain, out), ErrAeadBufferSize));
    EXPECT_TRUE(Is(aead->Open(Bytes(12), {}, sealed, out), ErrAeadBufferSize));
  }
  Aead moved = std::move(*aead);
  EXPECT_TRUE(Is(aead->Seal(Bytes(12), {}, plain, sealed), ErrAeadFailed));
  EXPECT_FALSE(moved.Open(Bytes(12), {}, sealed, opened));
}

}  // namespace
}  // namespace base::crypto
