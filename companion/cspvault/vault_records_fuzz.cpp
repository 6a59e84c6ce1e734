// What the vault finds inside its sealed files, below the passphrase's key
// derivation: the keys are derived once (Argon2id is slow on purpose) and every
// input is sealed or MACed under them by the target, so the fuzzer explores the
// plaintext rules rather than the cipher. The first byte picks the file:
//   0  header check plaintext: the check passes exactly for the one plaintext
//      the vault writes for this header;
//   1  manifest plaintext of generation 1 to 4 (the second byte): an accepted
//      manifest is also read so by the generic strict decoder where that one
//      reads it at all, and seals again to a record that opens to the same;
//   2  head body: the head verifies exactly when its body passes the head
//      rules, and is then the head SignHead writes.
#include <cstddef>
#include <cstdint>

#include "base/hash.h"
#include "base/testing/scripted_random.h"
#include "companion/cspvault/format.h"
#include "companion/cspvault/keys.h"
#include "companion/cspvault/labels.h"
#include "companion/cspvault/vault_testing.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"

namespace {

using fuzzsupport::Require;
using namespace cspvault;
using namespace cspvault::testing_util;

const Keys& TheKeys() { return SharedKeys(); }

const base::Bytes& HeaderBytes() {
  static const base::Bytes bytes = Encode(ValidHeader());
  return bytes;
}

base::ScriptedRandom& Nonces() {
  static base::ScriptedRandom random;
  return random;
}

// The previous manifest digest a generation expects.
base::Bytes Previous(std::uint64_t generation) {
  return base::Bytes(32, generation == 1 ? 0 : 0x99);
}

// The authenticated data of one of the vault's own records.
RecordAAD AADFor(const Digest32& recordID, const Purpose& purpose, std::uint64_t schema,
                 std::uint64_t generation, base::Bytes previous) {
  RecordAAD aad;
  aad.Domain = std::string(kRecordDomain);
  aad.Version = 1;
  aad.PackageID = base::NullableBytes(TheKeys().packageID());
  aad.RecordID = base::NullableBytes(base::ByteView(recordID));
  aad.Purpose = purpose;
  aad.SchemaVersion = schema;
  aad.RecordGeneration = generation;
  aad.PreviousDigest = base::NullableBytes(std::move(previous));
  aad.CreatedAtMS = 1700000000000;
  return aad;
}

void HeaderCheck(base::ByteView plaintext) {
  const Keys& keys = TheKeys();
  RecordAAD aad = AADFor(HeaderCheckRecordID(keys.packageID()), kPurposeHeaderCheck,
                         kHeaderCheckSchemaVersion, 1, base::Bytes(kDigestSize, 0));
  auto sealed = keys.EncryptRecord(aad, plaintext, &Nonces());
  if (!sealed) {
    Require(plaintext.empty() || plaintext.size() > kMaxPlaintextSize,
            "bounded plaintext not sealed");
    return;
  }
  bool accepted = !keys.VerifyHeaderCheck(HeaderBytes(), sealed->Encoded);
  HeaderCheckPlaintext expected;
  expected.Domain = std::string(kHeaderCheckDomain);
  expected.HeaderSHA256 = base::NullableBytes(base::ByteView(base::crypto::Sha256(HeaderBytes())));
  expected.PackageID = base::NullableBytes(keys.packageID());
  Require(accepted == std::ranges::equal(plaintext, Encode(expected)),
          "header check verdict differs from the one plaintext written for the header");
}

void Manifest(base::ByteView plaintext, std::uint64_t generation) {
  const Keys& keys = TheKeys();
  RecordAAD aad = AADFor(ManifestRecordID(keys.packageID()), kPurposeManifest,
                         kManifestSchemaVersion, generation, Previous(generation));
  auto sealed = keys.EncryptRecord(aad, plaintext, &Nonces());
  if (!sealed) return;
  auto manifest = keys.DecryptManifest(sealed->Encoded, generation, sealed->CommittedDigest,
                                       Previous(generation));
  if (!manifest) return;

  ManifestPlaintext generic;
  if (!cspwire::UnmarshalExact(plaintext, generic))
    Require(Encode(generic) == Encode(*manifest),
            "the two strict decoders read different manifests");
  auto again = keys.EncryptManifest(*manifest, Previous(generation), &Nonces());
  Require(again.has_value(), "accepted manifest cannot be sealed again");
  auto reopened = keys.DecryptManifest(again->Encoded, generation, again->CommittedDigest,
                                       Previous(generation));
  Require(reopened && Encode(*reopened) == Encode(*manifest) &&
              std::ranges::equal(Encode(*manifest), plaintext),
          "manifest sealed again does not open to the same bytes");
}

void HeadBodyRules(base::ByteView body) {
  const Keys& keys = TheKeys();
  Head head;
  head.Body = base::NullableBytes(body);
  auto mac = base::crypto::HmacSha256(KeysTestPeer::HeadKey(keys),
                                      {labels::Bytes(labels::kHeadMAC), body});
  head.MAC = base::NullableBytes(base::ByteView(mac));
  base::Bytes encoded = Encode(head);
  auto verified = keys.VerifyHead(encoded);
  HeadBody alone;
  bool valid = !body.empty() && body.size() <= kMaxHeadBodySize &&
               !cspwire::UnmarshalExact(body, alone) && !validateHeadBody(alone, keys.packageID());
  Require(verified.has_value() == valid, "head verdict differs from its body's rules");
  if (!verified) return;
  auto signed_ = keys.SignHead(verified->Body);
  Require(signed_ && signed_->Encoded == encoded && signed_->HeadDigest == verified->HeadDigest,
          "verified head is not the one SignHead writes");
}

// Manifests with many entries and tombstones: the generic decoder's array limit
// and the manifest's own (256 entries, 512 tombstones) lie between them.
ManifestPlaintext ManifestWith(std::size_t entries, std::size_t tombstones,
                               std::uint64_t generation) {
  static const char* kPurposes[] = {"companion_identity", "controller_identity",
                                    "opaque_server_setup", "opaque_client_credential"};
  ManifestPlaintext m;
  m.Domain = std::string(kManifestDomain);
  m.PackageID = base::NullableBytes(TheKeys().packageID());
  m.TransactionGeneration = generation;
  m.PreviousHeadDigest = base::Bytes(32, generation == 1 ? 0 : 0x77);
  m.Entries.emplace();
  m.Tombstones.emplace();
  for (std::size_t i = 0; i < entries + tombstones; ++i) {
    base::Bytes id(32, 0);
    id[0] = static_cast<std::uint8_t>(i >> 8);
    id[1] = static_cast<std::uint8_t>(i);
    if (i < entries)
      m.Entries->push_back({id, kPurposes[i % 4], 1, generation, base::Bytes(32, 0xD0)});
    else
      m.Tombstones->push_back({id, generation, base::Bytes(32, 0xD1), kPurposes[i % 4]});
  }
  m.CommittedAtMS = 1700000000000;
  return m;
}

void WriteSeeds(fuzzsupport::Seeds& seeds) {
  HeaderCheckPlaintext check;
  check.Domain = std::string(kHeaderCheckDomain);
  check.HeaderSHA256 = base::NullableBytes(base::ByteView(base::crypto::Sha256(HeaderBytes())));
  check.PackageID = base::NullableBytes(TheKeys().packageID());
  seeds.Add("header-check", 0, Encode(check));
  struct {
    const char* name;
    std::size_t entries, tombstones;
    std::uint64_t generation;
  } manifests[] = {{"manifest-empty", 0, 0, 1},
                   {"manifest-few", 3, 2, 2},
                   {"manifest-entries-bound", 256, 100, 2},
                   {"manifest-tombstones-bound", 60, 512, 3}};
  for (const auto& m : manifests) {
    base::Bytes seed{static_cast<std::uint8_t>(m.generation - 1)};
    auto encoded = Encode(ManifestWith(m.entries, m.tombstones, m.generation));
    seed.insert(seed.end(), encoded.begin(), encoded.end());
    seeds.Add(m.name, 1, seed);
  }
  HeadBody body;
  body.Domain = std::string(kHeadDomain);
  body.PackageID = base::NullableBytes(TheKeys().packageID());
  body.TransactionGeneration = 2;
  body.ManifestDigest = base::Bytes(32, 0x5D);
  body.PreviousHeadDigest = base::Bytes(32, 0x77);
  body.CommittedAtMS = 1700000000000;
  seeds.Add("head-body", 2, Encode(body));
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Input in(data, size);
  switch (in.Byte() % 3) {
    case 0:
      HeaderCheck(in.Rest());
      break;
    case 1: {
      std::uint64_t generation = 1 + in.Byte() % 4;
      Manifest(in.Rest(), generation);
      break;
    }
    case 2:
      HeadBodyRules(in.Rest());
      break;
  }
  return 0;
}
