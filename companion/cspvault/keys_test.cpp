#include "companion/cspvault/keys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/ct.h"
#include "base/testing/scripted_random.h"
#include "companion/cspvault/errors.h"
#include "companion/cspvault/passphrase.h"
#include "companion/cspvault/vault_testing.h"
#include "testkit/error_assert.h"

namespace cspvault {
namespace {

using namespace testing_util;

#define EXPECT_ERR(expr, want)                                 \
  do {                                                         \
    auto&& got_ = (expr);                                      \
    ASSERT_FALSE(got_.has_value()) << #expr;                   \
    EXPECT_TRUE(base::Is(got_.error(), want)) << got_.error(); \
  } while (0)

// Argon2id of the Debian `argon2` command for the vault's parameters (t=3,
// m=2^16 KiB, p=4, 32 bytes, version 0x13). The password goes through a file
// so that no byte of it is reinterpreted by a shell.
std::string Argon2Command(base::ByteView password, std::string_view salt) {
  char path[] = "/tmp/qs-vault-argon2-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, password.data(), password.size()), static_cast<ssize_t>(password.size()));
  close(fd);
  std::string cmd =
      "/usr/bin/argon2 '" + std::string(salt) + "' -id -t 3 -m 16 -p 4 -l 32 -r -v 13 < " + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) {
    EXPECT_EQ(pclose(p), 0);
  }
  unlink(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

bool SameKeys(const Keys& a, const Keys& b) {
  auto eq = [](base::ByteView x, base::ByteView y) {
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
  };
  return eq(KeysTestPeer::Master(a), KeysTestPeer::Master(b)) &&
         eq(KeysTestPeer::RecordPRK(a), KeysTestPeer::RecordPRK(b)) &&
         eq(KeysTestPeer::HeadKey(a), KeysTestPeer::HeadKey(b)) && eq(a.packageID(), b.packageID());
}

TEST(DeriveKeys, MasterEqualsArgon2Command) {
  const Keys& keys = SharedKeys();
  ASSERT_TRUE(keys.present());
  std::string salt(base::AsString(ValidHeader().MasterSalt.view()));
  EXPECT_EQ(base::ToHex(KeysTestPeer::Master(keys)),
            Argon2Command(base::AsBytes(kPassphrase), salt));
}

TEST(DeriveKeys, NFCAndNFDDeriveTheSameKeys) {
  const std::string nfc =
      "Gr\xc3\xbc\xc3\x9f"
      "e aus K\xc3\xb6ln, sch\xc3\xb6n";
  const std::string nfd =
      "Gru\xcc\x88\xc3\x9f"
      "e aus Ko\xcc\x88ln, scho\xcc\x88n";
  auto a = NormalizePassphrase(nfc, {});
  auto b = NormalizePassphrase(nfd, {});
  ASSERT_TRUE(a && b);
  auto ka = DeriveKeys(a->view(), ValidHeader());
  auto kb = DeriveKeys(b->view(), ValidHeader());
  ASSERT_TRUE(ka && kb);
  EXPECT_TRUE(SameKeys(*ka, *kb));
  EXPECT_FALSE(SameKeys(*ka, SharedKeys()));
  std::string salt(base::AsString(ValidHeader().MasterSalt.view()));
  EXPECT_EQ(base::ToHex(KeysTestPeer::Master(*ka)), Argon2Command(base::AsBytes(nfc), salt));
}

TEST(DeriveKeys, RefusesInputsOtherThanTheFixedOnes) {
  EXPECT_ERR(DeriveKeys({}, ValidHeader()), ErrKDFInputs);
  Header h = ValidHeader();
  h.Parallelism = 1;
  EXPECT_ERR(DeriveKeys(base::AsBytes(kPassphrase), h), ErrKDFInputs);
  h = ValidHeader();
  h.MasterSalt = Filled(15, 1);
  EXPECT_ERR(DeriveKeys(base::AsBytes(kPassphrase), h), ErrKDFInputs);
}

TEST(Keys, AbsentOrClosedKeysRefuseEveryOperation) {
  Keys absent;
  EXPECT_ERR(absent.RecordKey("settings", Filled(32, 1), 1), ErrRecordKeyInputs);
  EXPECT_ERR(absent.EncryptRecord(ValidAAD(), Filled(10, 1)), ErrRecordEncryptionInputs);
  EXPECT_ERR(absent.DecryptRecord(Filled(10, 1)), ErrRecordEncoding);
  EXPECT_ERR(absent.SignHead(HeadBody{}), ErrHeadInputs);
  EXPECT_ERR(absent.VerifyHead(Filled(10, 1)), ErrHeadEncoding);
  EXPECT_TRUE(base::Is(absent.VerifyHeaderCheck(Encode(ValidHeader()), Filled(10, 1)),
                       ErrHeaderCheckInputs));
  absent.Close();  // harmless

  auto moved = DeriveKeys(base::AsBytes(kPassphrase), ValidHeader());
  ASSERT_TRUE(moved);
  Keys keys = std::move(*moved);
  EXPECT_FALSE(moved->present());
  ASSERT_TRUE(keys.RecordKey("settings", Filled(32, 1), 1));
  keys.Close();
  EXPECT_FALSE(keys.present());
  EXPECT_TRUE(base::crypto::IsAllZero(keys.packageID()));
  EXPECT_ERR(keys.RecordKey("settings", Filled(32, 1), 1), ErrRecordKeyInputs);
}

TEST(Keys, RecordKeyDependsOnPurposeIDAndSchema) {
  const Keys& k = SharedKeys();
  auto base = k.RecordKey("settings", Filled(32, 1), 1);
  ASSERT_TRUE(base);
  std::vector<base::Result<base::SecretBytes>> others;
  others.push_back(k.RecordKey("audit_log", Filled(32, 1), 1));
  others.push_back(k.RecordKey("settings", Filled(32, 2), 1));
  others.push_back(k.RecordKey("settings", Filled(32, 1), 2));
  for (const auto& other : others) {
    ASSERT_TRUE(other);
    EXPECT_NE(base::ToHex(base->view()), base::ToHex(other->view()));
  }
  EXPECT_ERR(k.RecordKey("Settings", Filled(32, 1), 1), ErrRecordKeyInputs);
  EXPECT_ERR(k.RecordKey("settings", Filled(31, 1), 1), ErrRecordKeyInputs);
  EXPECT_ERR(k.RecordKey("settings", Filled(32, 1), 0), ErrRecordKeyInputs);
  EXPECT_ERR(k.RecordKey("settings", Filled(32, 1), kMaxUnsigned63 + 1), ErrRecordKeyInputs);
}

class RecordCrypto : public ::testing::Test {
 protected:
  const Keys& k = SharedKeys();

  Record Sealed(const RecordAAD& aad, base::ByteView plaintext) {
    auto sealed = ASSERT_VALUE(k.EncryptRecord(aad, plaintext));
    Record r;
    EXPECT_FALSE(cspwire::UnmarshalExact(sealed.Encoded, r));
    return r;
  }
};

TEST_F(RecordCrypto, SealsAndOpensAtThePlaintextBounds) {
  for (std::size_t n : {std::size_t(1), kMaxPlaintextSize}) {
    base::Bytes plain = Filled(n, 0x5a);
    auto sealed = k.EncryptRecord(ValidAAD(2), plain);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(sealed->CommittedDigest, CommittedRecordDigest(sealed->Encoded));
    EXPECT_LE(sealed->Encoded.size(), static_cast<std::size_t>(kMaxRecordFileSize));
    auto opened = k.DecryptRecord(sealed->Encoded);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(base::ToHex(opened->Plaintext.view()), base::ToHex(plain));
    EXPECT_EQ(opened->AAD.RecordGeneration, 2u);
    EXPECT_EQ(opened->CommittedDigest, sealed->CommittedDigest);
  }
  EXPECT_ERR(k.EncryptRecord(ValidAAD(), Filled(kMaxPlaintextSize + 1, 1)),
             ErrRecordEncryptionInputs);
  EXPECT_ERR(k.EncryptRecord(ValidAAD(), {}), ErrRecordEncryptionInputs);
  RecordAAD badPredecessor = ValidAAD(2);
  badPredecessor.PreviousDigest = Filled(32, 0);
  EXPECT_ERR(k.EncryptRecord(badPredecessor, Filled(4, 1)), ErrRecordEncryptionInputs);
}

TEST_F(RecordCrypto, SealingTwiceGivesDifferentRecords) {
  auto a = k.EncryptRecord(ValidAAD(), Filled(40, 1));
  auto b = k.EncryptRecord(ValidAAD(), Filled(40, 1));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Encoded, b->Encoded);
  EXPECT_NE(a->CommittedDigest, b->CommittedDigest);
}

TEST_F(RecordCrypto, ScriptedNonceIsUsed) {
  base::ScriptedRandom random(Filled(12, 0xab));
  auto sealed = k.EncryptRecord(ValidAAD(), Filled(3, 1), &random);
  ASSERT_TRUE(sealed);
  Record s;
  ASSERT_FALSE(cspwire::UnmarshalExact(sealed->Encoded, s));
  EXPECT_EQ(base::ToHex(s.Nonce.view()), "abababababababababababab");
}

TEST_F(RecordCrypto, TamperedRecordsDoNotOpen) {
  Record good = Sealed(ValidAAD(), Filled(100, 7));

  Record nonce = good;
  nonce.Nonce.mutable_bytes()[3] ^= 1;
  EXPECT_ERR(k.DecryptRecord(Encode(nonce)), ErrRecordAuthentication);

  Record body = good;
  body.Ciphertext.mutable_bytes()[50] ^= 0x80;
  EXPECT_ERR(k.DecryptRecord(Encode(body)), ErrRecordAuthentication);

  Record tag = good;
  tag.Ciphertext.mutable_bytes().back() ^= 1;
  EXPECT_ERR(k.DecryptRecord(Encode(tag)), ErrRecordAuthentication);

  // Another valid AAD with different values: same key, other additional data.
  RecordAAD later = ValidAAD();
  later.CreatedAtMS += 1;
  Record aad = good;
  aad.AAD = Encode(later);
  EXPECT_ERR(k.DecryptRecord(Encode(aad)), ErrRecordAuthentication);

  // The AAD claims schema version 2: the record key differs.
  RecordAAD schema2 = ValidAAD();
  schema2.SchemaVersion = 2;
  Record schema = good;
  schema.AAD = Encode(schema2);
  EXPECT_ERR(k.DecryptRecord(Encode(schema)), ErrRecordAuthentication);
}

TEST_F(RecordCrypto, MalformedRecordsAreRefusedBeforeTheCipher) {
  Record good = Sealed(ValidAAD(), Filled(10, 7));

  Record shortCipher = good;
  shortCipher.Ciphertext = Filled(16, 1);
  EXPECT_ERR(k.DecryptRecord(Encode(shortCipher)), ErrRecordEncoding);
  Record longCipher = good;
  longCipher.Ciphertext = Filled(kMaxCiphertextSize + 1, 1);
  EXPECT_ERR(k.DecryptRecord(Encode(longCipher)), ErrRecordEncoding);
  Record nonce11 = good;
  nonce11.Nonce = Filled(11, 1);
  EXPECT_ERR(k.DecryptRecord(Encode(nonce11)), ErrRecordEncoding);
  Record nullAAD = good;
  nullAAD.AAD = base::NullableBytes();
  EXPECT_ERR(k.DecryptRecord(Encode(nullAAD)), ErrRecordEncoding);
  base::Bytes trailing = Encode(good);
  trailing.push_back(0);
  EXPECT_ERR(k.DecryptRecord(trailing), ErrRecordEncoding);

  // AAD for another vault, and AAD that is not a RecordAAD at all.
  RecordAAD foreign = ValidAAD();
  foreign.PackageID = Filled(32, 0x43);
  Record foreignAAD = good;
  foreignAAD.AAD = Encode(foreign);
  EXPECT_ERR(k.DecryptRecord(Encode(foreignAAD)), ErrRecordAAD);
  RecordAAD predecessor = ValidAAD(2);
  predecessor.PreviousDigest = Filled(32, 0);
  Record predecessorAAD = good;
  predecessorAAD.AAD = Encode(predecessor);
  auto got = k.DecryptRecord(Encode(predecessorAAD));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "vault record AAD rejected");
  Record garbageAAD = good;
  garbageAAD.AAD = Filled(5, 0xff);
  EXPECT_ERR(k.DecryptRecord(Encode(garbageAAD)), ErrRecordAAD);
}

TEST(FixedIDs, AreLabelledHashesOfThePackageID) {
  base::Bytes pkg = Filled(32, 0x42);
  using namespace std::string_view_literals;
  EXPECT_EQ(HeaderCheckRecordID(pkg),
            base::crypto::Sha256(
                {base::AsBytes("QS portable vault header check record id v1\0"sv), pkg}));
  EXPECT_EQ(
      ManifestRecordID(pkg),
      base::crypto::Sha256({base::AsBytes("QS portable vault manifest record id v1\0"sv), pkg}));
  EXPECT_NE(HeaderCheckRecordID(pkg), ManifestRecordID(pkg));
}

class HeaderCheck : public ::testing::Test {
 protected:
  const Keys& k = SharedKeys();
  base::Bytes header = Encode(ValidHeader());
};

TEST_F(HeaderCheck, ProvesPassphraseAndHeader) {
  auto check = k.EncryptHeaderCheck(header, ValidHeader().CreatedAtMS);
  ASSERT_TRUE(check) << check.error();
  EXPECT_FALSE(k.VerifyHeaderCheck(header, check->Encoded));

  auto opened = k.DecryptRecord(check->Encoded);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->AAD.Purpose, kPurposeHeaderCheck);
  EXPECT_EQ(base::ToHex(opened->AAD.RecordID.view()),
            base::ToHex(HeaderCheckRecordID(ValidHeader().PackageID.view())));
}

TEST_F(HeaderCheck, WrongPassphraseAndSubstitutedHeaderAreRefused) {
  auto check = k.EncryptHeaderCheck(header, ValidHeader().CreatedAtMS);
  ASSERT_TRUE(check);

  auto wrong = DeriveKeys(base::AsBytes("correct horse battery stapler"), ValidHeader());
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->VerifyHeaderCheck(header, check->Encoded).Message(),
            "vault passphrase or header check rejected");

  // Another valid creation time: the same keys, so the record opens and the
  // header's hash tells the files apart.
  Header rewritten = ValidHeader();
  rewritten.CreatedAtMS += 1;
  base::Bytes other = Encode(rewritten);
  auto same = DeriveKeys(base::AsBytes(kPassphrase), rewritten);
  ASSERT_TRUE(same);
  EXPECT_TRUE(SameKeys(*same, k));
  EXPECT_EQ(same->VerifyHeaderCheck(other, check->Encoded).Message(),
            "vault header substitution rejected");
}

TEST_F(HeaderCheck, InputAndMetadataFailures) {
  Header foreign = ValidHeader();
  foreign.PackageID = Filled(32, 0x43);
  EXPECT_ERR(k.EncryptHeaderCheck(Encode(foreign), 1), ErrHeaderCheckInputs);
  EXPECT_ERR(k.EncryptHeaderCheck(Filled(3, 0), 1), ErrHeaderCheckInputs);

  // An ordinary record in place of the check record opens but is not one.
  auto ordinary = k.EncryptRecord(ValidAAD(), Filled(10, 1));
  ASSERT_TRUE(ordinary);
  EXPECT_TRUE(base::Is(k.VerifyHeaderCheck(header, ordinary->Encoded), ErrHeaderCheckMetadata));

  // The right metadata around a plaintext that is not a header check.
  RecordAAD aad = ValidAAD();
  aad.RecordID = base::NullableBytes(HeaderCheckRecordID(ValidHeader().PackageID.view()));
  aad.Purpose = kPurposeHeaderCheck;
  auto bogus = k.EncryptRecord(aad, Filled(10, 1));
  ASSERT_TRUE(bogus);
  EXPECT_TRUE(base::Is(k.VerifyHeaderCheck(header, bogus->Encoded), ErrHeaderCheckPlaintext));
}

ManifestPlaintext ValidManifest(std::uint64_t generation) {
  ManifestPlaintext m;
  m.Domain = std::string(kManifestDomain);
  m.PackageID = Filled(32, 0x42);
  m.TransactionGeneration = generation;
  m.PreviousHeadDigest = Filled(32, generation == 1 ? 0 : 0x11);
  m.Entries = std::vector<ManifestEntry>{};
  m.Tombstones = std::vector<Tombstone>{};
  m.CommittedAtMS = 1700000000002;
  return m;
}

TEST(ManifestCrypto, SealsAndOpensAChain) {
  const Keys& k = SharedKeys();
  base::Bytes zero(32, 0);
  auto first = k.EncryptManifest(ValidManifest(1), zero);
  ASSERT_TRUE(first) << first.error();
  auto opened = k.DecryptManifest(first->Encoded, 1, first->CommittedDigest, zero);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->TransactionGeneration, 1u);

  ManifestPlaintext m2 = ValidManifest(2);
  m2.Tombstones.reset();  // a commit writes an empty list as null
  auto second = k.EncryptManifest(m2, first->CommittedDigest);
  ASSERT_TRUE(second) << second.error();
  auto opened2 =
      k.DecryptManifest(second->Encoded, 2, second->CommittedDigest, first->CommittedDigest);
  ASSERT_TRUE(opened2) << opened2.error();
  EXPECT_FALSE(opened2->Tombstones.has_value());
  ASSERT_TRUE(opened2->Entries.has_value());

  EXPECT_ERR(k.DecryptManifest(second->Encoded, 3, second->CommittedDigest, first->CommittedDigest),
             ErrManifestRecordMetadata);
  EXPECT_ERR(k.DecryptManifest(second->Encoded, 2, first->CommittedDigest, first->CommittedDigest),
             ErrManifestRecordMetadata);
  EXPECT_ERR(k.DecryptManifest(second->Encoded, 2, second->CommittedDigest, zero),
             ErrManifestRecordMetadata);
  EXPECT_ERR(k.DecryptManifest(second->Encoded, 2, second->CommittedDigest, Filled(31, 0)),
             ErrManifestExpectations);
  base::Bytes broken = second->Encoded;
  broken[broken.size() - 1] ^= 1;
  EXPECT_ERR(k.DecryptManifest(broken, 2, CommittedRecordDigest(broken), first->CommittedDigest),
             ErrRecordAuthentication);
  // A zero predecessor at generation 2 is bad input to the record sealing.
  EXPECT_ERR(k.EncryptManifest(ValidManifest(2), zero), ErrRecordEncryptionInputs);
  EXPECT_ERR(k.EncryptManifest(ValidManifest(1), Filled(31, 0)), ErrManifestInputs);
}

TEST(ManifestCrypto, AnOrdinaryRecordIsNoManifest) {
  const Keys& k = SharedKeys();
  auto ordinary = k.EncryptRecord(ValidAAD(), Filled(10, 1));
  ASSERT_TRUE(ordinary);
  EXPECT_ERR(k.DecryptManifest(ordinary->Encoded, 1, ordinary->CommittedDigest, Filled(32, 0)),
             ErrManifestRecordMetadata);
}

TEST(ManifestCrypto, AFullManifestIsTooLargeToSeal) {
  ManifestPlaintext m = ValidManifest(1);
  for (int i = 0; i < 256; ++i) {
    ManifestEntry e{Filled(32, 0), "registry_large_state_enrollment", 1, 1, Filled(32, 9)};
    e.RecordID.mutable_bytes()[0] = static_cast<std::uint8_t>(i);
    m.Entries->push_back(e);
  }
  for (int i = 0; i < 512; ++i) {
    Tombstone t{Filled(32, 0xf0), 1, Filled(32, 9), "registry_large_state_enrollment"};
    t.RecordID.mutable_bytes()[30] = static_cast<std::uint8_t>(i >> 8);
    t.RecordID.mutable_bytes()[31] = static_cast<std::uint8_t>(i);
    m.Tombstones->push_back(t);
  }
  ASSERT_FALSE(m.Validate(Filled(32, 0x42)));
  EXPECT_ERR(SharedKeys().EncryptManifest(m, Filled(32, 0)), ErrRecordEncryptionInputs);
}

HeadBody ValidHeadBody(std::uint64_t generation = 1) {
  HeadBody b;
  b.Domain = std::string(kHeadDomain);
  b.PackageID = Filled(32, 0x42);
  b.TransactionGeneration = generation;
  b.ManifestDigest = Filled(32, 0x33);
  b.PreviousHeadDigest = Filled(32, generation == 1 ? 0 : 0x44);
  b.CommittedAtMS = 1700000000003;
  return b;
}

TEST(HeadCrypto, SignsAndVerifies) {
  const Keys& k = SharedKeys();
  auto signed_ = k.SignHead(ValidHeadBody(2));
  ASSERT_TRUE(signed_) << signed_.error();
  auto verified = k.VerifyHead(signed_->Encoded);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->HeadDigest, signed_->HeadDigest);
  EXPECT_EQ(verified->Body.TransactionGeneration, 2u);

  Head head;
  ASSERT_FALSE(cspwire::UnmarshalExact(signed_->Encoded, head));
  using namespace std::string_view_literals;
  EXPECT_EQ(signed_->HeadDigest,
            base::crypto::Sha256(
                {base::AsBytes("QS portable vault head digest v1\0"sv), head.Body, head.MAC}));
}

TEST(HeadCrypto, RefusesForgedAndMalformedHeads) {
  const Keys& k = SharedKeys();
  auto signed_ = k.SignHead(ValidHeadBody());
  ASSERT_TRUE(signed_);
  Head head;
  ASSERT_FALSE(cspwire::UnmarshalExact(signed_->Encoded, head));

  Head wrongMAC = head;
  wrongMAC.MAC.mutable_bytes()[0] ^= 1;
  EXPECT_EQ(testkit::ErrorOf(k.VerifyHead(Encode(wrongMAC))).Message(), "vault head MAC rejected");

  Head otherBody = head;
  HeadBody later = ValidHeadBody();
  later.CommittedAtMS += 1;
  otherBody.Body = Encode(later);
  EXPECT_ERR(k.VerifyHead(Encode(otherBody)), ErrHeadMAC);

  Head big = head;
  big.Body = Filled(513, 0x41);
  EXPECT_EQ(testkit::ErrorOf(k.VerifyHead(Encode(big))).Message(), "vault head encoding rejected");
  Head shortMAC = head;
  shortMAC.MAC = Filled(31, 1);
  EXPECT_ERR(k.VerifyHead(Encode(shortMAC)), ErrHeadEncoding);
  Head garbage = head;
  garbage.Body = Filled(20, 0x41);
  EXPECT_ERR(k.VerifyHead(Encode(garbage)), ErrHeadBody);

  HeadBody noPredecessor = ValidHeadBody(2);
  noPredecessor.PreviousHeadDigest = Filled(32, 0);
  EXPECT_ERR(k.SignHead(noPredecessor), ErrHeadInputs);
}

}  // namespace
}  // namespace cspvault
