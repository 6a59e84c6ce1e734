// Consent records and audits in a real vault; the readers' metadata check.
#include <gtest/gtest.h>

#include "companion/cspsupervisor/consent_records.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "testkit/error_assert.h"

namespace cspsupervisor {
namespace {

using base::WallTime;
using testing_util::Filled;

base::NullableBytes N(base::ByteView v) { return base::NullableBytes(v); }

ConsentRecord ValidRecord() { return testing_util::SampleConsentRecord(); }

ConsentAudit Authorized(std::int64_t ms = 1750000000123) {
  return {Filled<32>(0x11), "authorized", "", WallTime::FromUnixMillis(ms)};
}
ConsentAudit Denied(std::string reason, std::int64_t ms) {
  return {Filled<32>(0x11), "denied", std::move(reason), WallTime::FromUnixMillis(ms)};
}

class VaultConsent : public testing_util::VaultTest {};

TEST_F(VaultConsent, ConsentIsStoredAsGivenOnceperAttachmentAndBoot) {
  const ConsentRecord record = ValidRecord();
  const base::Bytes encoded = ASSERT_VALUE(cspwire::Marshal(record));
  const Hash32 hash = Filled<32>(0xEE);  // not the encoding's digest: copied, never recomputed
  ASSERT_FALSE(persistence->CommitConsent(record, encoded, hash, Authorized()));

  auto stored = store.GetChecked(consentRecordID(record.AttachmentID, record.BootGeneration));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(base::ToBytes((*stored)->Plaintext.view()), encoded);
  EXPECT_EQ((*stored)->AAD.Purpose.text(), "consent_record");
  EXPECT_EQ((*stored)->AAD.CreatedAtMS, 1750000000123u);
  auto audit = encodeVaultAudit(Authorized(), hash);
  ASSERT_TRUE(audit) << audit.error();
  auto storedAudit = store.GetChecked(audit->ID);
  ASSERT_TRUE(storedAudit && *storedAudit);
  vaultConsentAudit decoded;
  ASSERT_FALSE(cspwire::UnmarshalExact((*storedAudit)->Plaintext.view(), decoded));
  EXPECT_EQ(decoded.Reason, "");
  EXPECT_EQ(decoded.ConsentHash, N(hash));

  // Whatever the rest of the record and the audit's moment, the same
  // attachment and boot cannot consent twice.
  ConsentRecord other = ValidRecord();
  other.Profile = "another";
  EXPECT_TRUE(base::Is(persistence->CommitConsent(other, ASSERT_VALUE(cspwire::Marshal(other)),
                                                  hash, Authorized(1750000009999)),
                       ErrConsentExists));
  // Another boot of the same attachment may.
  other.BootGeneration = N(Filled<16>(0x23));
  EXPECT_FALSE(persistence->CommitConsent(other, ASSERT_VALUE(cspwire::Marshal(other)), hash,
                                          Authorized(1750000009999)));
}

TEST_F(VaultConsent, RefusalsWriteNothing) {
  const ConsentRecord record = ValidRecord();
  const base::Bytes encoded = ASSERT_VALUE(cspwire::Marshal(record));
  ConsentRecord foreign = record;
  foreign.AttachmentID = N(Filled<32>(0x12));
  ConsentRecord shortID = record;
  shortID.AttachmentID = N(Filled<16>(0x11));
  ConsentAudit denied = Authorized();
  denied.Action = "denied";
  struct Case {
    const char* name;
    base::Error got;
    base::Error want;
  };
  const std::uint64_t before = store.Manifest().TransactionGeneration;
  const Case cases[] = {
      {"empty encoding", persistence->CommitConsent(record, {}, {}, Authorized()),
       ErrConsentPersistence},
      {"action", persistence->CommitConsent(record, encoded, {}, denied), ErrConsentPersistence},
      {"zero time",
       persistence->CommitConsent(record, encoded, {}, {Filled<32>(0x11), "authorized", "", {}}),
       ErrConsentPersistence},
      {"other attachment", persistence->CommitConsent(foreign, encoded, {}, Authorized()),
       ErrConsentPersistence},
      {"short attachment", persistence->CommitConsent(shortID, encoded, {}, Authorized()),
       ErrConsentPersistence},
      {"denial without reason", persistence->CommitDenial(Denied("", 1750000000000)),
       ErrDenialPersistence},
      {"denial before 1970", persistence->CommitDenial(Denied("no", -1)), ErrVaultAudit},
      {"denial as consent", persistence->CommitDenial(Authorized()), ErrDenialPersistence},
  };
  for (const Case& c : cases) EXPECT_TRUE(base::Is(c.got, c.want)) << c.name << ": " << c.got;
  EXPECT_EQ(store.Manifest().TransactionGeneration, before);
}

TEST_F(VaultConsent, DenialsAreKeyedByTheirContent) {
  ASSERT_FALSE(persistence->CommitDenial(Denied("declined", 1750000000000)));
  EXPECT_TRUE(
      base::Is(persistence->CommitDenial(Denied("declined", 1750000000000)), ErrDenialAuditExists));
  EXPECT_FALSE(persistence->CommitDenial(Denied("declined", 1750000000001)));
  EXPECT_FALSE(persistence->CommitDenial(Denied("timed out", 1750000000000)));
  auto audit = encodeVaultAudit(Denied("declined", 1750000000000), Hash32{});
  ASSERT_TRUE(audit) << audit.error();
  auto stored = store.GetChecked(audit->ID);
  ASSERT_TRUE(stored && *stored);
  vaultConsentAudit decoded;
  ASSERT_FALSE(cspwire::UnmarshalExact((*stored)->Plaintext.view(), decoded));
  EXPECT_EQ(decoded.ConsentHash, N(Hash32{}));
}

TEST_F(VaultConsent, ClosedVaultIsNeverReadAsEmpty) {
  const ConsentRecord record = ValidRecord();
  ASSERT_FALSE(store.Close());
  EXPECT_TRUE(base::Is(
      persistence->CommitConsent(record, ASSERT_VALUE(cspwire::Marshal(record)), {}, Authorized()),
      cspvault::ErrVaultClosed));
  EXPECT_TRUE(
      base::Is(persistence->CommitDenial(Denied("no", 1750000000000)), cspvault::ErrVaultClosed));
}

TEST(VaultPersistenceNew, RequiresAStore) {
  auto p = NewVaultPersistence(cspvault::Store());
  ASSERT_FALSE(p);
  EXPECT_TRUE(base::Is(p.error(), ErrPersistenceStoreRequired));
}

TEST(ConsentMetadata, Table) {
  auto with = [](auto change) {
    ConsentRecord r = ValidRecord();
    change(r);
    return r;
  };
  auto names = [](std::size_t n) {
    TextList out;
    for (std::size_t i = 0; i < n; ++i) {
      char s[24];  // "n" and any std::size_t
      std::snprintf(s, sizeof s, "n%04zu", i);
      out.push_back(s);
    }
    return out;
  };
  struct Case {
    const char* name;
    ConsentRecord record;
    base::Error want;
  };
  const Case cases[] = {
      {"valid", ValidRecord(), {}},
      {"domain", with([](auto& r) { r.Domain = "QS local consent record v2"; }),
       ErrConsentMetadata},
      {"short boot", with([](auto& r) { r.BootGeneration = N(Filled<32>(0x22)); }),
       ErrConsentMetadata},
      {"controller name 80", with([](auto& r) { r.ControllerName = std::string(80, 'a'); }), {}},
      {"controller name 81", with([](auto& r) { r.ControllerName = std::string(81, 'a'); }),
       ErrConsentMetadata},
      {"256 capabilities", with([&](auto& r) { r.EffectiveCapabilities = names(256); }), {}},
      {"257 capabilities", with([&](auto& r) { r.EffectiveCapabilities = names(257); }),
       ErrConsentMetadata},
      {"repeated capability",
       with([](auto& r) { r.EffectiveCapabilities = {"fs.read", "fs.read"}; }), ErrConsentMetadata},
      {"descending capabilities",
       with([](auto& r) { r.EffectiveCapabilities = {"fs.read", "exec.run"}; }),
       ErrConsentMetadata},
      {"64 roots", with([&](auto& r) { r.AllowedRoots = names(64); }), {}},
      {"65 roots", with([&](auto& r) { r.AllowedRoots = names(65); }), ErrConsentMetadata},
      {"bounded without expiry", with([](auto& r) { r.AuthorizationExpiryMS = 0; }),
       ErrConsentMetadata},
      {"until revocation with expiry",
       with([](auto& r) { r.Lifetime = "until_local_revocation"; }),
       {}},
      {"until revocation without expiry",
       with([](auto& r) {
         r.Lifetime = "until_local_revocation";
         r.AuthorizationExpiryMS = 0;
       }),
       {}},
      {"unknown lifetime", with([](auto& r) { r.Lifetime = "forever"; }), ErrConsentMetadata},
      {"class outside the six",
       with([](auto& r) { r.Classifications = {{"exec.run", "root_shell"}}; }), ErrConsentMetadata},
      {"empty classification capability",
       with([](auto& r) { r.Classifications = {{"", "host_observing"}}; }), ErrConsentMetadata},
      {"public ID 99999999",
       with([](auto& r) { r.ControllerPublicID = cspidentity::PublicID(99999999); }),
       ErrConsentMetadata},
      {"realm", with([](auto& r) { r.Realm = cspidentity::Realm(" padded"); }), ErrConsentMetadata},
      {"authorized at 2^63", with([](auto& r) { r.AuthorizedAtMS = std::uint64_t(1) << 63; }),
       ErrConsentMetadata},
  };
  for (const Case& c : cases) {
    base::Error got = validateConsentRecordMetadata(
        consentRecordID(c.record.AttachmentID, c.record.BootGeneration), c.record);
    if (c.want)
      EXPECT_TRUE(base::Is(got, c.want)) << c.name << ": " << got;
    else
      EXPECT_FALSE(got) << c.name << ": " << got;
  }

  // Stored under the identifier of another boot: the fields pass, the place
  // does not.
  const ConsentRecord r = ValidRecord();
  EXPECT_TRUE(
      base::Is(validateConsentRecordMetadata(consentRecordID(r.AttachmentID, Filled<16>(0x23)), r),
               ErrConsentRecordID));
  EXPECT_TRUE(base::Is(validateConsentRecordMetadata({}, r), ErrConsentRecordID));
}

}  // namespace
}  // namespace cspsupervisor
