#include "companion/cspcompanionrecords/settings_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "companion/cspcompanionrecords/security_relay_choice.h"
#include "companion/cspvault/scratch_vault_testing.h"
#include "companion/cspvault/store_errors.h"
#include "testkit/error_assert.h"
#include "testkit/python_peer.h"

namespace cspcompanionrecords {
namespace {

constexpr std::int64_t kWriteMS = 1760000000123;

base::WallTime At(std::int64_t ms) { return base::WallTime::FromUnixMillis(ms); }

class SettingsStoreTest : public cspvault::ScratchVaultTest {
 protected:
  void SetUp() override {
    CreateStore();
    settings = ASSERT_VALUE(NewSettingsStore(store));
  }

  // The stored record, straight from the vault.
  cspvault::LoadedRecord Stored() {
    auto [loaded, found] = store.Get(settingsRecordID());
    EXPECT_TRUE(found);
    return std::move(loaded);
  }
  base::Error PutSettings(const Settings& s, std::string_view purpose = kSettingsPurpose,
                          std::uint64_t schema = kSettingsSchema) {
    auto body = encodeSettings(s);
    if (!body) return body.error();
    return RawPut(settingsRecordID(), purpose, schema, body->view());
  }
  base::Result<Settings> Stage(std::uint64_t generation, std::optional<std::string_view> relay = {},
                               std::int64_t ms = kWriteMS) {
    return settings.stageNextStartWithRelay(generation, true, true, 2, relay, At(ms));
  }

  // Replaces the vault by a new, empty one, for the next row of a table.
  void FreshVault() {
    ASSERT_FALSE(store.Close());
    root = scratch / ("vault-" + std::to_string(++vaults));
    CreateStore();
    settings = ASSERT_VALUE(NewSettingsStore(store));
  }

  SettingsStore settings;
  int vaults = 0;
};

TEST(SettingsStoreWithoutVault, RefusesEveryOperation) {
  EXPECT_RESULT_ERROR(NewSettingsStore(cspvault::Store()), ErrSettingsVaultRequired);
  SettingsStore none;
  EXPECT_RESULT_ERROR(none.Load(), ErrSettingsStoreUnavailable);
  EXPECT_RESULT_ERROR(none.stageNextStartWithRelay(0, false, false, 1, {}, At(kWriteMS)),
                      ErrSettingsUpdate);
  EXPECT_RESULT_ERROR(none.StageSecurityRelayNextStart(0, "auto", At(kWriteMS)),
                      ErrSettingsStoreUnavailable);
}

TEST_F(SettingsStoreTest, NewVaultLoadsTheDefaultsWithoutARecord) {
  const LoadedSettings loaded = ASSERT_VALUE(settings.Load());
  EXPECT_FALSE(loaded.exists);
  EXPECT_EQ(loaded.settings, DefaultSettings());
  EXPECT_EQ(Live(), 0u);
}

TEST_F(SettingsStoreTest, GenerationZeroCreatesRevisionOneAndEachWriteExpectsWhatItRead) {
  const Settings first = ASSERT_VALUE(Stage(0, "relay.example:443"));
  EXPECT_EQ(first.Revision, 1u);
  EXPECT_EQ(first.UpdatedAtMS, std::uint64_t(kWriteMS));
  EXPECT_EQ(first.SecurityRelay, "relay.example:443");
  const LoadedSettings loaded = ASSERT_VALUE(settings.Load());
  EXPECT_TRUE(loaded.exists);
  EXPECT_EQ(loaded.settings, first);
  const cspvault::LoadedRecord record = Stored();
  EXPECT_EQ(record.AAD.Purpose.text(), kSettingsPurpose);
  EXPECT_EQ(record.AAD.SchemaVersion, 1u);
  EXPECT_EQ(record.AAD.RecordGeneration, 1u);

  // A record exists: generation 0 (a second creation) and a generation it
  // does not have both conflict, as the vault's own value, and change
  // nothing.
  for (std::uint64_t stale : {0u, 2u}) {
    SCOPED_TRACE(stale);
    auto again = Stage(stale, "other.example:1", kWriteMS + 5);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().SameAs(cspvault::ErrExpectationConflict)) << again.error();
    EXPECT_EQ(Stored().Digest, record.Digest);
  }

  // The next revision carries the stored relay when none is given.
  const Settings second = ASSERT_VALUE(Stage(1, std::nullopt, kWriteMS + 10));
  EXPECT_EQ(second.Revision, 2u);
  EXPECT_EQ(second.UpdatedAtMS, std::uint64_t(kWriteMS + 10));
  EXPECT_EQ(second.SecurityRelay, "relay.example:443");
  EXPECT_EQ(Stored().AAD.RecordGeneration, 2u);
  EXPECT_EQ(ASSERT_VALUE(settings.Load()).settings, second);
}

TEST_F(SettingsStoreTest, GenerationAboveZeroWithoutARecordConflicts) {
  auto got = Stage(1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(cspvault::ErrExpectationConflict));
  EXPECT_EQ(Live(), 0u);
}

// Writers that read the same revision race to replace it: one commits, the
// others conflict, whether they create the record or replace revision 1.
TEST_F(SettingsStoreTest, RacingWritersOfOneRevisionCommitOnce) {
  constexpr int kWriters = 4;
  for (std::uint64_t generation : {0u, 1u}) {
    SCOPED_TRACE(generation);
    std::latch start(kWriters);
    std::vector<base::Error> results(kWriters);
    {
      std::vector<std::jthread> writers;
      for (int i = 0; i < kWriters; ++i) {
        writers.emplace_back([&, i] {
          SettingsStore own = settings;
          start.arrive_and_wait();
          auto r = own.stageNextStartWithRelay(generation, false, false, 1,
                                               "h" + std::to_string(i) + ":1", At(kWriteMS));
          results[i] = r ? base::Error() : r.error();
        });
      }
    }
    int committed = 0;
    for (const base::Error& err : results) {
      if (!err) {
        ++committed;
      } else {
        EXPECT_TRUE(err.SameAs(cspvault::ErrExpectationConflict)) << err;
      }
    }
    EXPECT_EQ(committed, 1);
    EXPECT_EQ(ASSERT_VALUE(settings.Load()).settings.Revision, generation + 1);
  }
}

TEST_F(SettingsStoreTest, AttachmentLimitAndCooperativeFlagMustAgree) {
  const struct {
    std::uint64_t maximum;
    bool cooperative;
    bool accepted;
  } cases[] = {
      {0, false, false}, {1, true, false}, {2, false, false}, {4, true, false},
      {1, false, true},  {2, true, true},  {3, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maximum << "/" << c.cooperative);
    auto s = settings.stageNextStartWithRelay(0, false, c.cooperative, c.maximum, {}, At(kWriteMS));
    if (!c.accepted) {
      EXPECT_RESULT_ERROR(s, ErrSettingsUpdate);
      EXPECT_EQ(Live(), 0u);
      continue;
    }
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(ASSERT_VALUE(settings.Load()).settings, *s);
    FreshVault();
  }
}

TEST_F(SettingsStoreTest, RefusalsBeforeTheVaultIsRead) {
  // A closed vault answers every read with an error of its own, so
  // ErrSettingsUpdate here means nothing was read.
  ASSERT_FALSE(store.Close());
  EXPECT_RESULT_ERROR(Stage(kSettingsMaxCounter), ErrSettingsUpdate);  // 2^63-1
  EXPECT_RESULT_ERROR(settings.stageNextStartWithRelay(0, false, false, 1, {}, base::WallTime()),
                      ErrSettingsUpdate);
  // The largest accepted generation goes on to the read.
  EXPECT_RESULT_ERROR(Stage(kSettingsMaxExpectedGeneration), cspvault::ErrVaultClosed);
}

TEST_F(SettingsStoreTest, AClosedVaultIsNotAnAbsentRecord) {
  ASSERT_FALSE(store.Close());
  EXPECT_RESULT_ERROR(settings.Load(), cspvault::ErrVaultClosed);
  EXPECT_RESULT_ERROR(Stage(0), cspvault::ErrVaultClosed);
}

TEST_F(SettingsStoreTest, InvalidNewSettingsWriteNothing) {
  for (std::int64_t ms : {std::int64_t(-1), std::int64_t(-1760000000000)}) {
    SCOPED_TRACE(ms);
    EXPECT_RESULT_ERROR(Stage(0, std::nullopt, ms), ErrSettingsUpdate);  // before 1970
  }
  // A given relay is taken unchanged, so a non-canonical one is refused.
  EXPECT_RESULT_ERROR(Stage(0, "relay.example:0443"), ErrSettingsUpdate);
  EXPECT_RESULT_ERROR(Stage(0, " auto"), ErrSettingsUpdate);
  EXPECT_EQ(Live(), 0u);
}

TEST_F(SettingsStoreTest, StoredRecordsThatDoNotFitAreNeverRepaired) {
  Settings revisionTwo = DefaultSettings();
  revisionTwo.Revision = 2;  // stored at vault generation 1
  Settings invalid = DefaultSettings();
  invalid.MaximumAttachments = 2;  // without the cooperative flag
  const base::Bytes garbage = {0xA1, 0x01, 0x60};
  const struct {
    const char* name;
    std::function<base::Error()> put;
    base::Error load;
    base::Error write;  // with expected generation 1
  } cases[] = {
      {"revision differs from generation", [&] { return PutSettings(revisionTwo); },
       ErrSettingsRecord, ErrSettingsCurrentRecord},
      {"invalid settings", [&] { return PutSettings(invalid); }, ErrSettingsRecord,
       ErrSettingsCurrentRecord},
      {"not the settings map",
       [&] { return RawPut(settingsRecordID(), kSettingsPurpose, kSettingsSchema, garbage); },
       ErrSettingsRecord, ErrSettingsCurrentRecord},
      {"another schema", [&] { return PutSettings(DefaultSettings(), kSettingsPurpose, 2); },
       ErrSettingsRecordMetadata, cspvault::ErrExpectationConflict},
      {"another purpose", [&] { return PutSettings(DefaultSettings(), "connection_issuance"); },
       ErrSettingsRecordMetadata, cspvault::ErrExpectationConflict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.put());
    const cspvault::LoadedRecord before = Stored();
    ASSERT_EQ(before.AAD.RecordGeneration, 1u);
    EXPECT_RESULT_ERROR(settings.Load(), c.load);
    EXPECT_RESULT_ERROR(Stage(1), c.write);
    EXPECT_RESULT_ERROR(settings.StageSecurityRelayNextStart(1, "auto", At(kWriteMS)), c.load);
    EXPECT_EQ(Stored().Digest, before.Digest);
    FreshVault();
  }
}

TEST_F(SettingsStoreTest, StagingARelayChoiceKeepsTheOtherChoices) {
  ASSERT_VALUE(settings.stageNextStartWithRelay(0, true, true, 3, {}, At(kWriteMS)));
  EXPECT_RESULT_ERROR(settings.StageSecurityRelayNextStart(1, "2001:db8::1", At(kWriteMS)),
                      ErrFixedSecurityRelay);
  const struct {
    const char* choice;
    const char* stored;
  } cases[] = {{" \t", "auto"}, {"host:080", "host:80"}, {"[::1]:0443", "[::1]:443"}};
  std::uint64_t generation = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    const Settings s =
        ASSERT_VALUE(settings.StageSecurityRelayNextStart(generation, c.choice, At(kWriteMS + 1)));
    ++generation;
    EXPECT_EQ(s.Revision, generation);
    EXPECT_EQ(s.SecurityRelay, c.stored);
    EXPECT_TRUE(s.KeepWaiting);
    EXPECT_TRUE(s.CooperativePilot);
    EXPECT_EQ(s.MaximumAttachments, 3u);
    EXPECT_EQ(ASSERT_VALUE(settings.Load()).settings, s);
  }
}

TEST_F(SettingsStoreTest, StagingARelayChoiceIntoANewVaultStartsFromTheDefaults) {
  const Settings s = ASSERT_VALUE(settings.StageSecurityRelayNextStart(0, "", At(kWriteMS)));
  Settings want = DefaultSettings();
  want.UpdatedAtMS = kWriteMS;
  want.SecurityRelay = "auto";
  EXPECT_EQ(s, want);
}

// cbor2 and hashlib, not our codec, read the plaintext the vault holds.
TEST_F(SettingsStoreTest, AnIndependentReaderSeesTheKeysInDeterministicOrder) {
  TESTKIT_REQUIRE_PYTHON3("cbor2");
  const std::string script =
      std::string(QS_SOURCE_ROOT) + "/companion/cspcompanionrecords/testdata/settings_record.py";
  ASSERT_VALUE(settings.stageNextStartWithRelay(0, true, true, 2, {}, At(kWriteMS)));
  for (const char* relay : {"", "[2001:db8::1]:443"}) {
    SCOPED_TRACE(relay);
    if (*relay) ASSERT_VALUE(settings.StageSecurityRelayNextStart(1, relay, At(kWriteMS + 1)));
    const cspvault::LoadedRecord stored = Stored();
    auto lines = testkit::RunPythonLines(script + " " + base::ToHex(stored.Plaintext.view()));
    EXPECT_EQ(lines["exit"], "0");
    EXPECT_EQ(lines["keys"], *relay ? "1,2,3,4,5,6,7" : "1,2,3,4,5,6");
    EXPECT_EQ(lines["key1"], "text:QS_Companion_runtime_settings_v1");
    EXPECT_EQ(lines["key2"], "uint:" + std::to_string(stored.AAD.RecordGeneration));
    EXPECT_EQ(lines["key3"], "bool:true");
    EXPECT_EQ(lines["key4"], "bool:true");
    EXPECT_EQ(lines["key5"], "uint:2");
    EXPECT_EQ(lines["key6"], "uint:" + std::to_string(*relay ? kWriteMS + 1 : kWriteMS));
    EXPECT_EQ(lines.count("key7") ? lines["key7"] : "", *relay ? std::string("text:") + relay : "");
    EXPECT_EQ(lines["canonical"], "yes");
    EXPECT_EQ(lines["label_bytes"], "39");
    EXPECT_EQ(lines["record_id"], base::ToHex(base::ByteView(settingsRecordID())));
  }
}

}  // namespace
}  // namespace cspcompanionrecords
