#include "companion/cspvault/format.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "companion/cspvault/errors.h"
#include "companion/cspvault/filenames.h"
#include "companion/cspvault/vault_testing.h"
#include "testkit/error_assert.h"

namespace cspvault {
namespace {

using namespace testing_util;

TEST(Header, DecodesOnlyTheFixedForm) {
  base::Bytes good = Encode(ValidHeader());
  auto h = DecodeHeader(good);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->CreatedAtMS, ValidHeader().CreatedAtMS);

  Header timeCost = ValidHeader();
  timeCost.TimeCost = 4;
  Header salt15 = ValidHeader();
  salt15.MasterSalt = Filled(15, 1);
  Header late = ValidHeader();
  late.CreatedAtMS = kMaxUnsigned63 + 1;
  Header nullID = ValidHeader();
  nullID.PackageID = base::NullableBytes();
  base::Bytes trailing = good;
  trailing.push_back(0);
  // Key 3 listed twice: the map claims one more pair and repeats key 3.
  base::Bytes duplicate = good;
  duplicate[0] = 0xab;
  base::Bytes pkg = Encode(ValidHeader().PackageID);
  duplicate.push_back(0x03);
  duplicate.insert(duplicate.end(), pkg.begin(), pkg.end());
  // Key 11 after the ten fields.
  base::Bytes key11 = good;
  key11[0] = 0xab;
  key11.push_back(0x0b);
  key11.push_back(0x00);

  for (const auto& bad : {Encode(timeCost), Encode(salt15), Encode(late), Encode(nullID), trailing,
                          duplicate, key11, base::Bytes{}}) {
    auto got = DecodeHeader(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "vault header rejected");
  }
}

TEST(RecordAAD, PredecessorFollowsTheGeneration) {
  base::Bytes pkg = Filled(32, 0x42);
  EXPECT_FALSE(ValidAAD(1).Validate(pkg));
  EXPECT_FALSE(ValidAAD(2).Validate(pkg));
  RecordAAD g2 = ValidAAD(2);
  g2.PreviousDigest = Filled(32, 0);
  EXPECT_TRUE(base::Is(g2.Validate(pkg), ErrRecordPredecessor));
  RecordAAD g1 = ValidAAD(1);
  g1.PreviousDigest.mutable_bytes()[31] = 1;
  EXPECT_TRUE(base::Is(g1.Validate(pkg), ErrRecordPredecessor));

  RecordAAD reserved = ValidAAD();
  reserved.Purpose = kPurposeManifest;
  EXPECT_FALSE(reserved.Validate(pkg));
  RecordAAD capital = ValidAAD();
  capital.Purpose = "Settings";
  EXPECT_TRUE(base::Is(capital.Validate(pkg), ErrRecordAAD));
  EXPECT_TRUE(base::Is(ValidAAD().Validate(Filled(32, 0x43)), ErrRecordAAD));
  EXPECT_TRUE(base::Is(ValidAAD().Validate(Filled(31, 0x42)), ErrRecordAAD));
}

TEST(Purpose, RegistryIsClosed) {
  EXPECT_EQ(RegisteredPurposes().size(), 40u);
  EXPECT_TRUE(Purpose("mobile_start_forgotten_unknown").Valid());
  EXPECT_TRUE(Purpose("vault_header_check").Valid());
  EXPECT_TRUE(Purpose("vault_header_check").Reserved());
  EXPECT_TRUE(Purpose("credential_head").Valid());
  EXPECT_FALSE(Purpose("credential_head").Reserved());
  EXPECT_FALSE(Purpose("Settings").Valid());
  EXPECT_FALSE(Purpose("settings ").Valid());
  EXPECT_FALSE(Purpose("").Valid());
  EXPECT_FALSE(Purpose(std::string("settings\0", 9)).Valid());
}

TEST(Purpose, LeadingDomainIsKeyOneAsText) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> plaintext;
    const char* domain;  // nullptr: none
  };
  const std::vector<Row> rows = {
      {"one text at key 1", {0xA1, 0x01, 0x61, 'a'}, "a"},
      {"key 1 before others", {0xA2, 0x01, 0x62, 'a', 'b', 0x02, 0x00}, "ab"},
      {"an empty map", {0xA0}, nullptr},
      {"key 2 first", {0xA1, 0x02, 0x61, 'a'}, nullptr},
      {"a number at key 1", {0xA1, 0x01, 0x01}, nullptr},
      {"an array", {0x81, 0x01}, nullptr},
      {"no bytes", {}, nullptr},
  };
  for (const Row& row : rows) {
    std::string domain;
    const bool found = LeadingDomain(base::ByteView(row.plaintext), domain);
    EXPECT_EQ(found, row.domain != nullptr) << row.name;
    if (found && row.domain) {
      EXPECT_EQ(domain, row.domain) << row.name;
    }
  }
}

ManifestEntry Entry(std::uint8_t id, Purpose purpose = "settings") {
  ManifestEntry e{Filled(32, 0), std::move(purpose), 1, 1, Filled(32, 9)};
  e.RecordID.mutable_bytes()[31] = id;
  return e;
}

Tombstone Stone(std::uint16_t id, Purpose purpose = "audit_log") {
  Tombstone t{Filled(32, 0), 3, Filled(32, 8), std::move(purpose)};
  t.RecordID.mutable_bytes()[30] = static_cast<std::uint8_t>(id >> 8);
  t.RecordID.mutable_bytes()[31] = static_cast<std::uint8_t>(id);
  t.RecordID.mutable_bytes()[0] = 0x80;  // above every Entry()
  return t;
}

ManifestPlaintext Manifest(std::vector<ManifestEntry> entries, std::vector<Tombstone> tombstones) {
  ManifestPlaintext m;
  m.Domain = std::string(kManifestDomain);
  m.PackageID = Filled(32, 0x42);
  m.TransactionGeneration = 4;
  m.PreviousHeadDigest = Filled(32, 0x55);
  m.Entries = std::move(entries);
  m.Tombstones = std::move(tombstones);
  m.CommittedAtMS = 5;
  return m;
}

TEST(ManifestPlaintext, ValidationTable) {
  const base::Bytes pkg = Filled(32, 0x42);
  Tombstone shared = Stone(0);
  shared.RecordID = Entry(2).RecordID;
  ManifestPlaintext gen1 = Manifest({}, {});
  gen1.TransactionGeneration = 1;
  ManifestPlaintext tooMany = Manifest({}, {});
  for (int i = 0; i < 257; ++i) {
    ManifestEntry e = Entry(0);
    e.RecordID.mutable_bytes()[0] = static_cast<std::uint8_t>(i);
    e.RecordID.mutable_bytes()[1] = static_cast<std::uint8_t>(i >> 8);
    tooMany.Entries->push_back(e);
  }
  ManifestEntry badDigest = Entry(3);
  badDigest.CommittedDigest = Filled(31, 1);
  Tombstone badStone = Stone(1);
  badStone.DeletionGeneration = 0;

  struct Case {
    const char* name;
    ManifestPlaintext m;
    base::Error want;
  } cases[] = {
      {"valid", Manifest({Entry(1), Entry(2)}, {Stone(1), Stone(2)}), base::Error()},
      {"generation 1 with a predecessor", gen1, ErrManifestPredecessor},
      {"257 entries", tooMany, ErrManifest},
      {"duplicate entry", Manifest({Entry(1), Entry(1)}, {}), ErrManifestEntriesOrder},
      {"entries out of order", Manifest({Entry(2), Entry(1)}, {}), ErrManifestEntriesOrder},
      {"reserved purpose entry", Manifest({Entry(1, "vault_manifest")}, {}),
       ErrManifestEntriesOrder},
      {"entry digest of 31 bytes", Manifest({badDigest}, {}), ErrManifestEntriesOrder},
      {"tombstones out of order", Manifest({}, {Stone(2), Stone(1)}), ErrTombstonesOrder},
      {"tombstone generation 0", Manifest({}, {badStone}), ErrTombstonesOrder},
      {"reserved purpose tombstone", Manifest({}, {Stone(1, "vault_header_check")}),
       ErrTombstonesOrder},
      {"entry and tombstone", Manifest({Entry(1), Entry(2)}, {shared}), ErrLiveRecordTombstone},
  };
  for (const auto& c : cases) {
    base::Error got = c.m.Validate(pkg);
    if (c.want.ok())
      EXPECT_FALSE(got) << c.name << ": " << got;
    else
      EXPECT_TRUE(base::Is(got, c.want)) << c.name << ": " << got;
  }
  EXPECT_TRUE(base::Is(Manifest({}, {}).Validate(Filled(32, 1)), ErrManifest));
}

TEST(ManifestPlaintext, DecoderTakesTheLargestTombstoneListAndNoMore) {
  std::vector<Tombstone> stones;
  for (std::uint16_t i = 0; i < 512; ++i) stones.push_back(Stone(i));
  ManifestPlaintext full = Manifest({}, stones);
  base::Bytes bytes = Encode(full);
  ManifestPlaintext back;
  ASSERT_FALSE(unmarshalVaultManifestExact(bytes, &back));
  EXPECT_FALSE(back.Validate(Filled(32, 0x42)));
  EXPECT_EQ(back.Tombstones->size(), 512u);

  // The ordinary strict decoder stops at 128 items per array.
  EXPECT_TRUE(cspwire::UnmarshalExact(bytes, back));

  stones.push_back(Stone(512));
  base::Error err = unmarshalVaultManifestExact(Encode(Manifest({}, stones)), &back);
  EXPECT_EQ(err.Message(), "deterministic Vault manifest CBOR rejected: too many array elements");
  // A 513-item list that the decoder would allow is refused by validation.
  ManifestPlaintext m513 = Manifest({}, stones);
  EXPECT_TRUE(base::Is(m513.Validate(Filled(32, 0x42)), ErrManifest));
}

TEST(ManifestPlaintext, NullAndEmptyListsStayApart) {
  for (int form = 0; form < 4; ++form) {
    ManifestPlaintext m = Manifest({}, {});
    if (form & 1) m.Entries.reset();
    if (form & 2) m.Tombstones.reset();
    base::Bytes bytes = Encode(m);
    ManifestPlaintext back;
    ASSERT_FALSE(unmarshalVaultManifestExact(bytes, &back)) << form;
    EXPECT_EQ(back.Entries.has_value(), !(form & 1));
    EXPECT_EQ(back.Tombstones.has_value(), !(form & 2));
    EXPECT_EQ(Encode(back), bytes);
    EXPECT_FALSE(back.Validate(Filled(32, 0x42)));
  }
}

TEST(ManifestPlaintext, DecoderErrors) {
  ManifestPlaintext back;
  EXPECT_TRUE(base::Is(unmarshalVaultManifestExact({}, &back), ErrManifestCborEmpty));
  base::Bytes good = Encode(Manifest({Entry(1)}, {}));
  EXPECT_TRUE(base::Is(unmarshalVaultManifestExact(good, nullptr), ErrManifestCborEmpty));
  base::Bytes trailing = good;
  trailing.push_back(0);
  EXPECT_EQ(unmarshalVaultManifestExact(trailing, &back).Message(),
            "deterministic Vault manifest CBOR rejected: data after the first item");
  // Generation 4 written in two bytes (0x18 0x04) instead of one.
  base::Bytes wide = good;
  const std::uint8_t generationField[] = {0x03, 0x04};
  auto at =
      std::search(wide.begin(), wide.end(), std::begin(generationField), std::end(generationField));
  ASSERT_NE(at, wide.end());
  *(at + 1) = 0x18;
  wide.insert(at + 2, 0x04);
  EXPECT_TRUE(base::Is(unmarshalVaultManifestExact(wide, &back), ErrManifestCborNonCanonical));
  // An entry of four items.
  base::Bytes shortEntry = good;
  auto arr = std::find(shortEntry.begin(), shortEntry.end(), 0x85);
  ASSERT_NE(arr, shortEntry.end());
  *arr = 0x84;
  EXPECT_TRUE(unmarshalVaultManifestExact(shortEntry, &back));
}

TEST(HeadBody, Validation) {
  HeadBody b;
  b.Domain = std::string(kHeadDomain);
  b.PackageID = Filled(32, 0x42);
  b.TransactionGeneration = 1;
  b.ManifestDigest = Filled(32, 1);
  b.PreviousHeadDigest = Filled(32, 0);
  EXPECT_FALSE(validateHeadBody(b, Filled(32, 0x42)));
  EXPECT_TRUE(base::Is(validateHeadBody(b, Filled(32, 0x41)), ErrHeadBody));
  b.TransactionGeneration = 2;
  EXPECT_TRUE(base::Is(b.Validate(Filled(32, 0x42)), ErrHeadPredecessor));
  b.TransactionGeneration = kMaxUnsigned63 + 1;
  EXPECT_TRUE(base::Is(b.Validate(Filled(32, 0x42)), ErrHeadBody));
}

TEST(FileNames, RecordNameTable) {
  base::Bytes id = Filled(32, 0xab), digest = Filled(32, 0x0c);
  auto name = recordFileName(id, 1, digest);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, base::ToHex(id) + "-1-" + base::ToHex(digest) + ".vrec");
  auto back = parseRecordFileName(*name);
  ASSERT_TRUE(back);
  EXPECT_EQ(base::ToHex(back->RecordID), base::ToHex(id));
  EXPECT_EQ(back->Generation, 1u);
  EXPECT_EQ(base::ToHex(back->CommittedDigest), base::ToHex(digest));

  auto big = recordFileName(id, kMaxUnsigned63, digest);
  ASSERT_TRUE(big);
  EXPECT_EQ(ASSERT_VALUE(parseRecordFileName(*big)).Generation, kMaxUnsigned63);

  const std::string h = base::ToHex(id), d = base::ToHex(digest);
  std::string upper = h;
  upper[0] = 'A';
  for (const std::string& bad : {
           upper + "-1-" + d + ".vrec",
           h + "-01-" + d + ".vrec",
           h + "-0-" + d + ".vrec",
           h + "-9223372036854775808-" + d + ".vrec",
           h + "-18446744073709551616-" + d + ".vrec",
           h.substr(2) + "-1-" + d + ".vrec",
           h + "-1-" + d + ".vrec.tmp",
           h + "-1-" + d + ".vrec\n",
           h + "-1-" + d,
           std::string(".qs-stage-") + std::string(31, 'a'),
           std::string(),
       }) {
    auto got = parseRecordFileName(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), "malformed vault record filename");
  }
  EXPECT_TRUE(base::Is(testkit::ErrorOf(recordFileName(Filled(31, 1), 1, digest)),
                       ErrRecordFileNameInputs));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(recordFileName(id, 0, digest)), ErrRecordFileNameInputs));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(recordFileName(id, kMaxUnsigned63 + 1, digest)),
                       ErrRecordFileNameInputs));
}

TEST(FileNames, ManifestAndStageNames) {
  base::Bytes digest = Filled(32, 0xfe);
  auto name = manifestFileName(12, digest);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "12-" + base::ToHex(digest) + ".vmanifest");
  auto back = parseManifestFileName(*name);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Generation, 12u);
  for (const std::string& bad :
       {"012-" + base::ToHex(digest) + ".vmanifest", "0-" + base::ToHex(digest) + ".vmanifest",
        "12-" + base::ToHex(digest) + ".vrec",
        "9223372036854775808-" + base::ToHex(digest) + ".vmanifest"}) {
    auto got = parseManifestFileName(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), "malformed vault manifest filename");
  }
  EXPECT_TRUE(base::Is(testkit::ErrorOf(manifestFileName(0, digest)), ErrManifestFileNameInputs));
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(manifestFileName(1, Filled(33, 0))), ErrManifestFileNameInputs));

  std::string stage = StageFileName(Filled(16, 0x3c));
  EXPECT_EQ(stage, ".qs-stage-3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c");
  EXPECT_TRUE(IsStageFileName(stage));
  EXPECT_FALSE(IsStageFileName(".qs-stage-" + std::string(31, 'a')));
  EXPECT_FALSE(IsStageFileName(".qs-stage-" + std::string(33, 'a')));
  EXPECT_FALSE(IsStageFileName(".qs-stage-" + std::string(32, 'A')));
  EXPECT_FALSE(IsStageFileName("x.qs-stage-" + std::string(32, 'a')));
}

}  // namespace
}  // namespace cspvault
