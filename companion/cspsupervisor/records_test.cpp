// Known answers for record identifiers, digests and layouts, computed by
// testdata/record_ids.py (hashlib and cbor2) from the layouts' own text; the
// record check of the journal; the consent record's exact decoding.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "base/hash.h"
#include "companion/cspcredentialhead/head.h"
#include "companion/cspsupervisor/consent_records.h"
#include "companion/cspsupervisor/operation_record.h"
#include "companion/cspsupervisor/record_id.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "testkit/error_assert.h"

namespace cspsupervisor {
namespace {

using base::Bytes;
using base::ByteView;
using testing_util::Filled;

std::map<std::string, std::string> Answers() {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/cspsupervisor/testdata/record_ids.txt");
  std::map<std::string, std::string> out;
  std::string name, hex;
  while (in >> name >> hex) out[name] = hex;
  EXPECT_FALSE(out.empty());
  return out;
}

std::string Hex(ByteView v) { return base::ToHex(v); }
ByteView B(std::string_view s) { return base::AsBytes(s); }
base::NullableBytes N(ByteView v) { return base::NullableBytes(v); }

OperationRecord SampleOperation() {
  OperationRecord r = testing_util::NewRecord(0x11, 0);
  for (int i = 0; i < 16; ++i) r.OperationID[i] = static_cast<std::uint8_t>(i + 1);
  r.IdempotencyKey = Filled<32>(0xA1);
  r.CanonicalRequestDigest = Filled<32>(0xA2);
  r.GrantVersion = 3;
  r.ConsentRecordHash = Filled<32>(0xA3);
  r.EffectiveGrantHash = Filled<32>(0xA4);
  r.RegistryVersion = 2;
  r.RegistryDigest = Filled<32>(0xA5);
  return r;
}

TEST(RecordIDs, KnownAnswers) {
  auto want = Answers();
  constexpr std::string_view kLabel = "QS test record id v1";
  EXPECT_EQ(Hex(vaultRecordID(kLabel, {B("ab"), B("c")})), want["id_ab_c"]);
  EXPECT_EQ(Hex(vaultRecordID(kLabel, {B("a"), B("bc")})), want["id_a_bc"]);
  EXPECT_EQ(Hex(vaultRecordID(kLabel, {B("ab"), B("c"), B("")})), want["id_ab_c_empty"]);
  EXPECT_EQ(Hex(vaultRecordID(kLabel, {})), want["id_no_parts"]);
  EXPECT_NE(want["id_ab_c"], want["id_a_bc"]);
  EXPECT_NE(want["id_ab_c"], want["id_ab_c_empty"]);

  EXPECT_EQ(Hex(consentRecordID(Filled<32>(0x11), Filled<16>(0x22))), want["consent_record_id"]);
  const OperationRecord op = SampleOperation();
  EXPECT_EQ(Hex(operationJournalID(op.OperationID)), want["operation_journal_id"]);
  EXPECT_EQ(Hex(operationIndexID(op.AttachmentID, op.IdempotencyKey)), want["operation_index_id"]);
  EXPECT_EQ(Hex(operationQuotaID(op.AttachmentID)), want["operation_quota_id"]);
}

TEST(RecordIDs, CredentialHeadKindMatchesItsOwnIdentifier) {
  const auto agent = Filled<32>(0x31), companion = Filled<32>(0x32);
  EXPECT_EQ(vaultRecordID(kCredentialHeadKind.IDLabel,
                          {B("companion"), B("example.test"), agent, companion}),
            cspcredentialhead::RecordID("companion", "example.test", agent, companion));
}

TEST(RecordIDs, CatalogNamesRegisteredPurposes) {
  EXPECT_EQ(std::size(kRecordCatalog), 14u);
  for (const RecordKind& kind : kRecordCatalog) {
    EXPECT_TRUE(cspvault::Purpose(kind.Purpose).Valid()) << kind.Purpose;
    EXPECT_EQ(kind.SchemaVersion, kind.Purpose == "operation_journal" ? 6u : 1u);
  }
}

TEST(ConsentRecordLayout, EncodingDigestAndAuditsMatchKnownAnswers) {
  auto want = Answers();
  auto encoded = cspwire::Marshal(testing_util::SampleConsentRecord());
  ASSERT_TRUE(encoded);
  EXPECT_EQ(Hex(*encoded), want["consent_record"]);
  const Hash32 digest = consentRecordDigest(*encoded);
  EXPECT_EQ(Hex(digest), want["consent_record_digest"]);

  ConsentAudit authorized{Filled<32>(0x11), "authorized", "",
                          base::WallTime::FromUnixMillis(1750000000123)};
  auto a = encodeVaultAudit(authorized, digest);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(Hex(a->Plaintext.view()), want["audit_authorized"]);
  EXPECT_EQ(Hex(a->ID), want["audit_authorized_id"]);

  ConsentAudit denied{Filled<32>(0x11), "denied", "declined locally",
                      base::WallTime::FromUnixMillis(1750000000456)};
  auto d = encodeVaultAudit(denied, Hash32{});
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(Hex(d->Plaintext.view()), want["audit_denied"]);
  EXPECT_EQ(Hex(d->ID), want["audit_denied_id"]);
}

TEST(JournalLayout, RecordIndexAndQuotaMatchKnownAnswers) {
  auto want = Answers();
  const OperationRecord op = SampleOperation();
  EXPECT_EQ(Hex(ASSERT_VALUE(cspwire::Marshal(op))), want["operation_record"]);
  vaultOperationIndex index{"QS operation idempotency index v1", N(op.AttachmentID),
                            N(op.IdempotencyKey), N(op.OperationID)};
  EXPECT_EQ(Hex(ASSERT_VALUE(cspwire::Marshal(index))), want["operation_index"]);
  vaultOperationOwnerQuota quota{"QS operation owner quota v1", N(op.AttachmentID), 7};
  EXPECT_EQ(Hex(ASSERT_VALUE(cspwire::Marshal(quota))), want["operation_quota"]);

  // The stored record decodes back to itself; an empty receipt written as an
  // empty byte string instead of null is not the canonical form.
  OperationRecord back;
  ASSERT_FALSE(cspwire::UnmarshalExact(ASSERT_VALUE(cspwire::Marshal(op)), back));
  EXPECT_EQ(back, op);
  auto bytes = ASSERT_VALUE(cspwire::Marshal(op));
  auto at = std::ranges::search(bytes, Bytes{0x0c, 0xf6});
  ASSERT_FALSE(at.empty());
  at.begin()[1] = 0x40;
  EXPECT_TRUE(cspwire::UnmarshalExact(bytes, back));
}

TEST(ConsentRecordLayout, ExactDecoding) {
  ConsentRecord sample = testing_util::SampleConsentRecord();
  sample.EffectiveCapabilities.clear();
  for (int i = 0; i < 256; ++i) {
    std::string name = std::to_string(i);
    sample.EffectiveCapabilities.push_back("c" + std::string(3 - name.size(), '0') + name);
  }
  auto encoded = ASSERT_VALUE(cspwire::Marshal(sample));
  ConsentRecord back;
  ASSERT_FALSE(unmarshalConsentRecordExact(encoded, back));
  EXPECT_EQ(ASSERT_VALUE(cspwire::Marshal(back)), encoded);
  EXPECT_FALSE(
      validateConsentRecordMetadata(consentRecordID(back.AttachmentID, back.BootGeneration), back));

  // An empty list is written as null: an empty array is not canonical.
  auto plain = ASSERT_VALUE(cspwire::Marshal(testing_util::SampleConsentRecord()));
  auto at = std::ranges::search(plain, Bytes{0x0d, 0xf6});  // key 13, null
  ASSERT_FALSE(at.empty());
  at.begin()[1] = 0x80;
  EXPECT_TRUE(base::Is(unmarshalConsentRecordExact(plain, back), cspwire::ErrCborNonCanonical));
  EXPECT_TRUE(unmarshalConsentRecordExact({}, back));
}

TEST(OperationRecordCheck, StatesEvidenceAndBounds) {
  using testing_util::NewRecord;
  auto with = [](auto change) {
    OperationRecord r = NewRecord(1, 1);
    change(r);
    return r;
  };
  auto state = [&](std::string_view s, std::string_view receipt, std::string_view failure) {
    return with([&](OperationRecord& r) {
      r.State = std::string(s);
      r.Receipt = cspwire::NullWhenEmpty<Bytes>(base::ToBytes(receipt));
      r.FailureCode = std::string(failure);
    });
  };
  struct Case {
    const char* name;
    OperationRecord record;
    base::Error want;
  };
  const Case cases[] = {
      {"reserved", NewRecord(1, 1), {}},
      {"zero operation", with([](auto& r) { r.OperationID = {}; }), ErrOperationRecord},
      {"zero registry digest", with([](auto& r) { r.RegistryDigest = {}; }),
       ErrOperationEndpointDependency},
      {"deadline 0", with([](auto& r) { r.DeadlineUnixMS = 0; }), ErrOperationRecord},
      {"version 0", with([](auto& r) { r.Version = 0; }), ErrOperationRecord},
      {"receipt 65537", with([](auto& r) {
         r.State = "CANCELLED";
         r.Receipt.assign(65537, 1);
       }),
       ErrOperationRecord},
      {"receipt 65536",
       with([](auto& r) {
         r.State = "CANCELLED";
         r.Receipt.assign(65536, 1);
       }),
       {}},
      {"failure code 129", state("FAILED", "", std::string(129, 'x')), ErrOperationRecord},
      {"failure code 128", state("FAILED", "", std::string(128, 'x')), {}},
      {"deadline kind", with([](auto& r) { r.DeadlineKind = "soon"; }), ErrOperationDeadline},
      {"dependency", with([](auto& r) { r.EndpointDependency = "phone"; }),
       ErrOperationEndpointDependency},
      {"running with receipt", state("RUNNING", "r", ""), ErrNonterminalEvidence},
      {"accepted without receipt", state("ACCEPTED", "", ""), ErrAcceptedEvidence},
      {"committed with failure", state("COMMITTED", "r", "E"), ErrCommittedEvidence},
      {"committed", state("COMMITTED", "r", ""), {}},
      {"cancelled with failure", state("CANCELLED", "", "E"), ErrCancelledEvidence},
      {"cancelled with receipt", state("CANCELLED", "r", ""), {}},
      {"outcome unknown without code", state("OUTCOME_UNKNOWN", "r", ""), ErrFailedEvidence},
      {"rejected", state("REJECTED", "", "E"), {}},
      {"unknown state", state("DONE", "", ""), ErrOperationState},
  };
  for (const Case& c : cases) {
    base::Error got = validateOperationRecordStructure(c.record);
    if (c.want)
      EXPECT_TRUE(base::Is(got, c.want)) << c.name << ": " << got;
    else
      EXPECT_FALSE(got) << c.name << ": " << got;
  }
}

}  // namespace
}  // namespace cspsupervisor
