#include "companion/cspidentity/ownership.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/ed25519.h"
#include "base/random.h"
#include "testkit/error_assert.h"

namespace cspidentity {
namespace {

base::crypto::Ed25519KeyPair KeyFromSeed(std::uint8_t fill) {
  return ASSERT_VALUE(base::crypto::Ed25519FromSeed(base::Bytes(32, fill)));
}

Binding MakeBinding(const base::crypto::Ed25519KeyPair& key, std::string_view realm,
                    std::uint32_t id, std::string_view kind) {
  return ASSERT_VALUE(NewBinding(Realm(std::string(realm)), kind, PublicID(id), "Desk", 1,
                                 key.publicKey, base::WallTime::FromUnixMillis(1700000000000)));
}

bool EndsWith(base::ByteView data, std::initializer_list<std::uint8_t> tail) {
  return data.size() >= tail.size() &&
         std::equal(tail.begin(), tail.end(), data.end() - tail.size());
}

std::string Base64(base::ByteView data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < data.size(); i += 3) {
    std::uint32_t n = std::uint32_t(data[i]) << 16;
    if (i + 1 < data.size()) n |= std::uint32_t(data[i + 1]) << 8;
    if (i + 2 < data.size()) n |= data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < data.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Verifies with the system's openssl, which shares no code with ours.
class OpensslVerifier {
 public:
  OpensslVerifier() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cspidentity-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  ~OpensslVerifier() { std::filesystem::remove_all(dir_); }

  bool Verify(base::ByteView publicKey, base::ByteView message, base::ByteView signature) {
    const std::uint8_t spkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                       0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    base::Bytes spki = base::Concat({spkiPrefix, publicKey});
    Write("pub.pem", base::AsBytes("-----BEGIN PUBLIC KEY-----\n" + Base64(spki) +
                                   "\n-----END PUBLIC KEY-----\n"));
    Write("msg", message);
    Write("sig", signature);
    std::string cmd = "/usr/bin/openssl pkeyutl -verify -pubin -inkey '" + Path("pub.pem") +
                      "' -rawin -in '" + Path("msg") + "' -sigfile '" + Path("sig") +
                      "' >/dev/null 2>&1";
    int status = std::system(cmd.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  void Write(const char* name, base::ByteView data) const {
    std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  }
  std::filesystem::path dir_;
};

class OwnershipTest : public testing::Test {
 protected:
  OwnershipTest()
      : companionKey(KeyFromSeed(0x21)),
        otherKey(KeyFromSeed(0x42)),
        companion(MakeBinding(companionKey, "example.test", 123456789, "companion")),
        agent(MakeBinding(otherKey, "example.test", 987654321, "agent")) {
    challenge.Domain = "QS registry challenge v1";
    challenge.Realm = Realm("example.test");
    challenge.Action = "register";
    challenge.PublicID = PublicID(123456789);
    challenge.Nonce = base::NullableBytes(base::Bytes(32, 0x5A));
    challenge.ExpiresMS = 1700000060000;
  }

  base::crypto::Ed25519KeyPair companionKey;
  base::crypto::Ed25519KeyPair otherKey;
  Binding companion;
  Binding agent;
  Challenge challenge;
};

TEST_F(OwnershipTest, ClaimMessageIsLabelAndRecordWithNullSignature) {
  for (std::uint32_t previous : {0u, 123456788u}) {
    SCOPED_TRACE(previous);
    auto claim = ASSERT_VALUE(
        SignClaim(companionKey.privateKey.view(), challenge, companion, PublicID(previous)));
    ASSERT_EQ(claim.Signature.size(), 64u);
    auto message = ASSERT_VALUE(claimMessage(claim));
    ASSERT_GT(message.size(), 38u);
    EXPECT_EQ(base::AsString(base::ByteView(message).first(38)),
              std::string_view("QS public identity ownership proof v1\0", 38));
    if (previous == 0)
      EXPECT_TRUE(EndsWith(message, {0x03, 0x00, 0x04, 0xF6}));
    else  // 123456788 = 0x075BCD14
      EXPECT_TRUE(EndsWith(message, {0x03, 0x1A, 0x07, 0x5B, 0xCD, 0x14, 0x04, 0xF6}));
    // The record after the label: a four-entry map whose key 2 is the binding.
    SignedClaim unsigned_ = claim;
    unsigned_.Signature.reset();
    EXPECT_EQ(base::ToBytes(base::ByteView(message).subspan(38)),
              ASSERT_VALUE(cspwire::Marshal(unsigned_)));
    EXPECT_EQ(message[38], 0xA4);
    EXPECT_TRUE(base::crypto::Ed25519Verify(companionKey.publicKey, message, claim.Signature));
  }
}

TEST_F(OwnershipTest, ClaimSignatureVerifiesWithOpenssl) {
  auto claim =
      ASSERT_VALUE(SignClaim(companionKey.privateKey.view(), challenge, companion, PublicID()));
  auto message = ASSERT_VALUE(claimMessage(claim));
  OpensslVerifier openssl;
  EXPECT_TRUE(openssl.Verify(companionKey.publicKey, message, claim.Signature));
  // The verifier really checks: one changed byte of the message fails.
  message.back() ^= 0x01;
  EXPECT_FALSE(openssl.Verify(companionKey.publicKey, message, claim.Signature));
}

TEST_F(OwnershipTest, SignedClaimRoundTripsThroughExactCBOR) {
  auto claim =
      ASSERT_VALUE(SignClaim(companionKey.privateKey.view(), challenge, companion, PublicID()));
  auto encoded = ASSERT_VALUE(cspwire::Marshal(claim));
  SignedClaim decoded;
  ASSERT_FALSE(cspwire::UnmarshalExact(encoded, decoded));
  EXPECT_TRUE(decoded.Binding.Equal(companion));
  EXPECT_EQ(decoded.Signature, claim.Signature);
  EXPECT_EQ(ASSERT_VALUE(claimMessage(decoded)), ASSERT_VALUE(claimMessage(claim)));
}

TEST_F(OwnershipTest, ClaimRefusesAKeyThatIsNotTheBindingsKey) {
  base::Bytes shortKey(companionKey.privateKey.view().begin(),
                       companionKey.privateKey.view().begin() + 32);
  base::Bytes longKey = base::ToBytes(companionKey.privateKey.view());
  longKey.push_back(0);
  Binding noKey = companion;
  noKey.IdentityKey.reset();
  Binding noGeneration = companion;
  noGeneration.Generation = 0;
  const std::pair<base::ByteView, const Binding*> cases[] = {
      {otherKey.privateKey.view(), &companion},         // another party's key
      {shortKey, &companion},                           // the 32-byte seed alone
      {longKey, &companion},                            // 65 bytes
      {{}, &companion},                                 // no key
      {companionKey.privateKey.view(), &agent},         // binding of another key
      {companionKey.privateKey.view(), &noKey},         // binding without a key
      {companionKey.privateKey.view(), &noGeneration},  // binding that does not validate
  };
  for (const auto& [key, binding] : cases) {
    auto claim = SignClaim(key, challenge, *binding, PublicID());
    ASSERT_FALSE(claim.has_value());
    EXPECT_TRUE(base::Is(claim.error(), ErrClaimSigning));
    EXPECT_EQ(claim.error().Message(), "public identity claim signing rejected");
  }
}

TEST_F(OwnershipTest, LookupSignsTheExactMessage) {
  challenge.Action = "lookup";
  auto lookup =
      ASSERT_VALUE(SignLookup(companionKey.privateKey.view(), challenge, companion, agent));
  auto message = ASSERT_VALUE(lookupMessage(lookup));
  EXPECT_EQ(base::AsString(base::ByteView(message).first(43)),
            std::string_view("QS public identity authenticated lookup v1\0", 43));
  SignedLookup unsigned_ = lookup;
  unsigned_.Signature.reset();
  EXPECT_EQ(base::ToBytes(base::ByteView(message).subspan(43)),
            ASSERT_VALUE(cspwire::Marshal(unsigned_)));
  EXPECT_TRUE(EndsWith(message, {0x04, 0xF6}));
  EXPECT_TRUE(lookup.Requester.Equal(companion));
  EXPECT_TRUE(lookup.Target.Equal(agent));
  EXPECT_TRUE(base::crypto::Ed25519Verify(companionKey.publicKey, message, lookup.Signature));
  OpensslVerifier openssl;
  EXPECT_TRUE(openssl.Verify(companionKey.publicKey, message, lookup.Signature));
  // Looking up oneself is allowed.
  EXPECT_TRUE(SignLookup(companionKey.privateKey.view(), challenge, companion, companion));
}

TEST_F(OwnershipTest, LookupRefusesMismatchedInputs) {
  Binding elsewhere = MakeBinding(otherKey, "other.test", 987654321, "agent");
  Binding invalid = agent;
  invalid.Generation = 0;
  Binding badFingerprint = agent;
  badFingerprint.Fingerprint.mutable_bytes()[0] ^= 1;
  Binding invalidRequester = companion;
  invalidRequester.Kind = "Companion";
  base::Bytes seedOnly(companionKey.privateKey.view().begin(),
                       companionKey.privateKey.view().begin() + 32);
  struct Case {
    const char* name;
    base::ByteView key;
    const Binding* requester;
    const Binding* target;
  };
  const Case cases[] = {
      {"different realms", companionKey.privateKey.view(), &companion, &elsewhere},
      {"key of the target", otherKey.privateKey.view(), &companion, &agent},
      {"32-byte key", seedOnly, &companion, &agent},
      {"invalid target", companionKey.privateKey.view(), &companion, &invalid},
      {"target fingerprint", companionKey.privateKey.view(), &companion, &badFingerprint},
      {"invalid requester", companionKey.privateKey.view(), &invalidRequester, &agent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lookup = SignLookup(c.key, challenge, *c.requester, *c.target);
    ASSERT_FALSE(lookup.has_value());
    EXPECT_TRUE(base::Is(lookup.error(), ErrLookupSigning));
    EXPECT_EQ(lookup.error().Message(), "public identity lookup signing rejected");
  }
}

}  // namespace
}  // namespace cspidentity
