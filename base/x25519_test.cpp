#include "base/x25519.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "base/testing/scripted_random.h"
#include "testkit/error_assert.h"

namespace base::crypto {
namespace {

Bytes H(std::string_view hex) { return FromHex(hex).value(); }

std::string Shared(ByteView privateKey, ByteView peer) {
  auto shared = X25519(privateKey, peer);
  EXPECT_TRUE(shared) << shared.error();
  return shared ? ToHex(shared->view()) : "";
}

TEST(X25519, Rfc7748FunctionVectors) {
  struct Case {
    std::string scalar, u, out;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) EXPECT_EQ(Shared(H(c.scalar), H(c.u)), c.out);
}

// RFC 7748 5.2: k = u = 9, then repeatedly k, u = X25519(k, u), k.
TEST(X25519, Rfc7748Iterations) {
  Bytes k(32), u(32);
  k[0] = u[0] = 9;
  for (int i = 1; i <= 1000; ++i) {
    Bytes next = FromHex(Shared(k, u)).value();
    u = std::move(k);
    k = std::move(next);
    if (i == 1) {
      EXPECT_EQ(ToHex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(ToHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, Rfc7748DiffieHellman) {
  const Bytes alice = H("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bob = H("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const std::string alicePublic =
      "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
  const std::string bobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

  EXPECT_EQ(ToHex(ASSERT_VALUE(X25519PublicKey(alice))), alicePublic);
  ScriptedRandom random(bob);
  X25519KeyPair bobPair = X25519Generate(random);
  EXPECT_EQ(ToHex(bobPair.publicKey), bobPublic);
  EXPECT_EQ(ToHex(bobPair.privateKey.view()), ToHex(bob));

  EXPECT_EQ(Shared(alice, H(bobPublic)), shared);
  EXPECT_EQ(Shared(bobPair.privateKey.view(), H(alicePublic)), shared);

  std::ostringstream os;
  os << bobPair;
  EXPECT_EQ(os.str(), "X25519 key pair " + bobPublic + " [redacted]");
}

TEST(X25519, RefusesLowOrderPeers) {
  const char* lowOrder[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // 0
      "0100000000000000000000000000000000000000000000000000000000000000",  // 1
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p (= 0)
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1 (= 1)
      "0000000000000000000000000000000000000000000000000000000000000080",  // 0, top bit set
  };
  X25519KeyPair pair = X25519Generate(SystemRandom());
  for (const char* u : lowOrder) {
    auto shared = X25519(pair.privateKey.view(), H(u));
    ASSERT_FALSE(shared) << u;
    EXPECT_TRUE(Is(shared.error(), ErrX25519LowOrder)) << u;
  }
}

TEST(X25519, RefusesWrongSizes) {
  const Bytes key(32, 5);
  for (std::size_t size : {0, 31, 33}) {
    SCOPED_TRACE(size);
    EXPECT_TRUE(Is(testkit::ErrorOf(X25519PublicKey(Bytes(size, 5))), ErrX25519KeySize));
    EXPECT_TRUE(Is(testkit::ErrorOf(X25519(Bytes(size, 5), ASSERT_VALUE(X25519PublicKey(key)))),
                   ErrX25519KeySize));
    EXPECT_TRUE(Is(testkit::ErrorOf(X25519(key, Bytes(size, 5))), ErrX25519KeySize));
  }
}

}  // namespace
}  // namespace base::crypto
