#include "companion/cspcompanionrecords/companion_identity.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/ed25519.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "companion/cspvault/scratch_vault_testing.h"
#include "testkit/error_assert.h"
#include "testkit/fake_public_identity_registry.h"
#include "testkit/freedmemory/freed_memory.h"
#include "testkit/python_peer.h"

namespace cspcompanionrecords {
namespace {

using cspidentity::Binding;
using cspidentity::PublicID;
using cspidentity::Realm;

constexpr std::int64_t kCreatedMS = 1760000000000;
const Realm kRealm{"test.realm"};
constexpr std::string_view kName = "Workbench";

// Hands out one 32-byte marker over and over, from no heap memory of its
// own, so every key drawn from it is made of the marker.
class MarkerRandom final : public base::Random {
 public:
  MarkerRandom() {
    for (std::size_t i = 0; i < marker_.size(); ++i)
      marker_[i] = static_cast<std::uint8_t>(0x3C ^ (i * 29));
  }
  void Fill(base::MutableByteView buf) override {
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = marker_[i % marker_.size()];
  }
  base::ByteView marker() const { return base::ByteView(marker_); }

 private:
  std::array<std::uint8_t, 32> marker_{};
};

std::string IDHex(std::string_view name) {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/cspcompanionrecords/testdata/companion_identity_ids.txt");
  std::string key, value;
  while (in >> key >> value)
    if (key == name) return value;
  return "";
}

class CompanionIdentityTest : public cspvault::ScratchVaultTest {
 protected:
  void SetUp() override { CreateStore(); }

  CompanionIdentityClock Clock() const {
    return [] { return base::WallTime::FromUnixMillis(kCreatedMS); };
  }
  base::Result<Binding> Ensure(const Realm& realm, PublicID id, std::string_view name,
                               const CompanionIdentityClock& clock = {}) {
    return EnsureCompanionIdentity(store, lock.get(), realm, id, name, nullptr,
                                   clock ? clock : Clock());
  }
  cspvault::LoadedRecord Stored() const {
    auto [record, found] = store.Get(companionIdentityRecordID());
    EXPECT_TRUE(found);
    return std::move(record);
  }
  // A record as creation writes it, for `edit` to spoil before it is stored.
  base::SecretBytes RecordBytes(
      const std::function<void(localCompanionIdentityRecord&, Binding&)>& edit) {
    auto pair = base::crypto::Ed25519Generate(base::SystemRandom());
    Binding binding = ASSERT_VALUE(cspidentity::NewBinding(
        kRealm, "companion", PublicID(123456789), kName, 1, base::ByteView(pair.publicKey),
        base::WallTime::FromUnixMillis(kCreatedMS)));
    localCompanionIdentityRecord record{std::string(kCompanionIdentityDomain),
                                        {},
                                        base::NullableBytes(pair.privateKey.view()),
                                        static_cast<std::uint64_t>(kCreatedMS)};
    edit(record, binding);
    record.Binding = base::NullableBytes(ASSERT_VALUE(cspwire::Marshal(binding)));
    return base::SecretBytes(base::ByteView(ASSERT_VALUE(cspwire::Marshal(record))));
  }

  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
};

TEST(CompanionIdentityIDs, FixedIdentifierIsTheLabelsDigest) {
  EXPECT_EQ(kCompanionIdentityRecordLabel.size(), 46u);
  EXPECT_EQ(kCompanionIdentityDomain.size(), 39u);
  EXPECT_EQ(base::ToHex(base::ByteView(companionIdentityRecordID())), IDHex("identity"));
}

TEST_F(CompanionIdentityTest, CreatesOnceThenReadsWithoutWriting) {
  const Binding created = ASSERT_VALUE(Ensure(kRealm, PublicID(), kName));
  EXPECT_EQ(created.Kind, "companion");
  EXPECT_EQ(created.Generation, 1u);
  EXPECT_EQ(created.RegisteredAtMS, static_cast<std::uint64_t>(kCreatedMS));
  EXPECT_FALSE(created.PublicID.Validate());
  const cspvault::LoadedRecord record = Stored();
  EXPECT_EQ(record.AAD.RecordGeneration, 1u);
  EXPECT_EQ(record.AAD.Purpose.text(), "companion_identity");
  EXPECT_EQ(record.AAD.SchemaVersion, 1u);
  EXPECT_EQ(record.AAD.CreatedAtMS, static_cast<std::uint64_t>(kCreatedMS));

  const auto head = store.HeadDigest();
  for (auto [realm, id, name] :
       {std::tuple{kRealm, PublicID(), kName}, std::tuple{Realm(), PublicID(), std::string_view()},
        std::tuple{Realm(), created.PublicID, std::string_view()}}) {
    const Binding again = ASSERT_VALUE(Ensure(realm, id, name));
    EXPECT_TRUE(again.Equal(created));
  }
  EXPECT_EQ(store.HeadDigest(), head);  // nothing written
}

TEST_F(CompanionIdentityTest, StoredPlaintextReadsWithAnIndependentDecoder) {
  TESTKIT_REQUIRE_PYTHON3("cbor2");
  const Binding created = ASSERT_VALUE(Ensure(kRealm, PublicID(), kName));
  const std::string script = std::string(QS_SOURCE_ROOT) +
                             "/companion/cspcompanionrecords/testdata/companion_identity_record.py";
  auto lines = testkit::RunPythonLines(script + " " + base::ToHex(Stored().Plaintext.view()));
  EXPECT_EQ(lines["exit"], "0");
  EXPECT_EQ(lines["keys"], "1,2,3,4");
  EXPECT_EQ(lines["binding_type"], "bytes");
  EXPECT_EQ(lines["key_type"], "bytes");
  EXPECT_EQ(lines["domain"], "QS_Companion_portable_local_identity_v1");
  EXPECT_EQ(lines["key_length"], "64");
  EXPECT_EQ(lines["created"], std::to_string(kCreatedMS));
  EXPECT_EQ(lines["binding_keys"], "1,2,3,4,5,6,7,8,9");
  EXPECT_EQ(lines["binding_kind"], "companion");
  EXPECT_EQ(lines["binding_registered"], std::to_string(kCreatedMS));
  EXPECT_EQ(lines["key_halves_equal"], "True");
}

TEST_F(CompanionIdentityTest, ReadOnlyCallOnAnEmptyPackageIsRefused) {
  EXPECT_RESULT_ERROR(Ensure(Realm(), PublicID(), ""), ErrCompanionIdentityConfiguration);
  EXPECT_RESULT_ERROR(Ensure(kRealm, PublicID(), ""), ErrCompanionIdentityConfiguration);
  EXPECT_RESULT_ERROR(Ensure(Realm(std::string(129, 'r')), PublicID(), kName),
                      ErrCompanionIdentityConfiguration);
  EXPECT_RESULT_ERROR(localCompanionIdentityMaterial(store, lock.get()),
                      ErrCompanionIdentityNotInitialized);
  EXPECT_RESULT_ERROR(companionIdentityMaterial(store, lock.get()),
                      ErrCompanionIdentityNotInitialized);
  EXPECT_EQ(Live(), 0u);
}

TEST_F(CompanionIdentityTest, DifferingExpectationsAreRefused) {
  const Binding created = ASSERT_VALUE(Ensure(kRealm, PublicID(), kName));
  const PublicID other(created.PublicID.value() == 999999999 ? 100000000 : 999999999);
  struct Case {
    Realm realm;
    PublicID id;
    std::string_view name;
  };
  for (const Case& c :
       {Case{kRealm, PublicID(), "Workbench 2"}, Case{Realm(), PublicID(), "workbench"},
        Case{Realm("other.realm"), PublicID(), kName}, Case{kRealm, other, kName}}) {
    EXPECT_RESULT_ERROR(Ensure(c.realm, c.id, c.name), ErrCompanionIdentityExpectation)
        << c.realm.text() << " " << c.id << " " << c.name;
  }
}

TEST_F(CompanionIdentityTest, GivenPublicIDsOutsideNineDigitsAreRefused) {
  for (std::uint32_t id : {99999999u, 1000000000u}) {
    EXPECT_RESULT_ERROR(Ensure(kRealm, PublicID(id), kName), ErrCompanionPublicID) << id;
    EXPECT_EQ(Live(), 0u);
  }
  int vaults = 0;
  for (std::uint32_t id : {100000000u, 999999999u}) {
    ASSERT_FALSE(store.Close());
    root = scratch / ("vault-" + std::to_string(++vaults));
    CreateStore();
    const Binding created = ASSERT_VALUE(Ensure(kRealm, PublicID(id), kName));
    EXPECT_EQ(created.PublicID, PublicID(id));
  }
}

TEST_F(CompanionIdentityTest, UnusableClockWritesNothing) {
  // The epoch itself would be stored as a creation time of 0, which no read
  // accepts, so it is refused like the zero time.
  for (base::WallTime t : {base::WallTime(), base::WallTime::FromUnixMillis(0)}) {
    EXPECT_RESULT_ERROR(Ensure(kRealm, PublicID(), kName, [t] { return t; }),
                        ErrCompanionIdentityClock);
    EXPECT_EQ(Live(), 0u);
  }
}

TEST_F(CompanionIdentityTest, SpoiledRecordsAreRefusedOnEveryRead) {
  struct Case {
    const char* name;
    std::function<void(localCompanionIdentityRecord&, Binding&)> edit;
    base::Error want;
  };
  const Case cases[] = {
      {"key halves differ",
       [](localCompanionIdentityRecord& r, Binding&) {
         auto other = base::crypto::Ed25519Generate(base::SystemRandom());
         r.PrivateKey = base::NullableBytes(other.privateKey.view());
       },
       ErrCompanionIdentityKeyBinding},
      {"creation time 0", [](localCompanionIdentityRecord& r, Binding&) { r.CreatedAtMS = 0; },
       ErrCompanionIdentityRecord},
      {"creation time above 2^63 - 1",
       [](localCompanionIdentityRecord& r, Binding&) { r.CreatedAtMS = 1ull << 63; },
       ErrCompanionIdentityRecord},
      {"other domain", [](localCompanionIdentityRecord& r, Binding&) { r.Domain += "x"; },
       ErrCompanionIdentityRecord},
      {"short key",
       [](localCompanionIdentityRecord& r, Binding&) { r.PrivateKey.mutable_bytes().pop_back(); },
       ErrCompanionIdentityRecord},
      {"agent kind", [](localCompanionIdentityRecord&, Binding& b) { b.Kind = "agent"; },
       ErrCompanionIdentityKeyBinding},
      {"registration time differs",
       [](localCompanionIdentityRecord&, Binding& b) { b.RegisteredAtMS += 1; },
       ErrCompanionIdentityKeyBinding},
      {"invalid binding", [](localCompanionIdentityRecord&, Binding& b) { b.Generation = 0; },
       ErrCompanionIdentityKeyBinding},
  };
  int vaults = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(store.Close());
    root = scratch / ("spoiled-" + std::to_string(++vaults));
    CreateStore();
    ASSERT_FALSE(RawPut(companionIdentityRecordID(), kCompanionIdentityPurpose, 1,
                        RecordBytes(c.edit).view()));
    EXPECT_RESULT_ERROR(localCompanionIdentityMaterial(store, lock.get()), c.want);
    EXPECT_RESULT_ERROR(companionIdentityMaterial(store, lock.get()), c.want);
    // The create-or-check passes no decoding error on.
    EXPECT_RESULT_ERROR(Ensure(Realm(), PublicID(), ""), ErrCompanionIdentityExpectation);
  }
}

TEST_F(CompanionIdentityTest, RecordMetadataIsChecked) {
  ASSERT_VALUE(Ensure(kRealm, PublicID(), kName));
  ASSERT_VALUE(decodeLocalCompanionIdentity(Stored()));
  const std::function<void(cspvault::RecordAAD&)> edits[] = {
      [](cspvault::RecordAAD& a) { a.Purpose = cspvault::Purpose("settings"); },
      [](cspvault::RecordAAD& a) { a.SchemaVersion = 2; },
      [](cspvault::RecordAAD& a) { a.RecordGeneration = 2; },
      [](cspvault::RecordAAD& a) { a.RecordID.mutable_bytes()[31] ^= 1; },
      [](cspvault::RecordAAD& a) { a.RecordID.mutable_bytes().pop_back(); },
  };
  for (const auto& edit : edits) {
    cspvault::LoadedRecord record = Stored();
    edit(record.AAD);
    EXPECT_RESULT_ERROR(decodeLocalCompanionIdentity(record), ErrCompanionIdentityMetadata);
  }
}

TEST_F(CompanionIdentityTest, EveryReadHandsOutItsOwnKey) {
  const Binding created = ASSERT_VALUE(Ensure(kRealm, PublicID(), kName));
  auto first = ASSERT_VALUE(localCompanionIdentityMaterial(store, lock.get()));
  ASSERT_EQ(first.PrivateKey.size(), 64u);
  EXPECT_TRUE(first.Binding.Equal(created));
  EXPECT_TRUE(first.Binding.MatchesPrivateKey(first.PrivateKey.view()));
  const base::SecretBytes original = first.PrivateKey.Clone();
  first.PrivateKey.mutable_view()[0] ^= 0xFF;
  first.Binding.IdentityKey.mutable_bytes()[0] ^= 0xFF;

  auto second = ASSERT_VALUE(companionIdentityMaterial(store, lock.get()));
  EXPECT_TRUE(base::ByteView(second.PrivateKey.view()).size() == 64 &&
              std::equal(second.PrivateKey.view().begin(), second.PrivateKey.view().end(),
                         original.view().begin()));
  EXPECT_TRUE(second.Binding.Equal(created));
}

TEST_F(CompanionIdentityTest, MissingVaultOrLockIsNamedPerOperation) {
  const cspvault::Store absent;
  EXPECT_RESULT_ERROR(EnsureCompanionIdentity(absent, lock.get(), kRealm, PublicID(), kName),
                      ErrCompanionIdentityVault);
  EXPECT_RESULT_ERROR(EnsureCompanionIdentity(store, nullptr, kRealm, PublicID(), kName),
                      ErrCompanionIdentityVault);
  EXPECT_RESULT_ERROR(localCompanionIdentityMaterial(absent, lock.get()),
                      ErrCompanionIdentityVault);
  EXPECT_RESULT_ERROR(companionIdentityMaterial(store, nullptr), ErrCompanionIdentityUnavailable);
  EXPECT_RESULT_ERROR(companionIdentityMaterial(absent, lock.get()),
                      ErrCompanionIdentityUnavailable);
}

TEST_F(CompanionIdentityTest, ConcurrentCreationsWriteOneRecord) {
  base::Result<Binding> a = base::Fail(ErrCompanionIdentityVault), b = a;
  std::thread other([&] { a = Ensure(kRealm, PublicID(), kName); });
  b = Ensure(kRealm, PublicID(), kName);
  other.join();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_TRUE(a->Equal(*b));
  EXPECT_EQ(Live(), 1u);
}

// Another package handle's creation lands between this one's read and its
// commit (the two hold different locks, as two processes would): the commit
// expects no record, so the vault refuses it and the first identity stays.
TEST_F(CompanionIdentityTest, CreationLosingTheRaceIsRefusedByTheVault) {
  class GatedRandom final : public base::Random {
   public:
    void Fill(base::MutableByteView buf) override {
      if (!gated_.exchange(true)) {
        reached.count_down();
        release.wait();
      }
      base::SystemRandom().Fill(buf);
    }
    std::latch reached{1}, release{1};

   private:
    std::atomic<bool> gated_{false};
  };
  GatedRandom gated;
  std::mutex otherLock;
  base::Result<Binding> late = base::Fail(ErrCompanionIdentityVault);
  std::thread other([&] {
    late = EnsureCompanionIdentity(store, &otherLock, kRealm, PublicID(123456789), kName, &gated,
                                   Clock());
  });
  gated.reached.wait();  // the other call found no record and draws its key
  const base::Result<Binding> first = Ensure(kRealm, PublicID(123456789), kName);
  gated.release.count_down();
  other.join();
  ASSERT_TRUE(first) << first.error();
  EXPECT_RESULT_ERROR(late, cspvault::ErrExpectationConflict);
  EXPECT_EQ(Stored().AAD.RecordGeneration, 1u);
  const auto material = ASSERT_VALUE(localCompanionIdentityMaterial(store, lock.get()));
  EXPECT_TRUE(material.Binding.Equal(*first));
}

TEST_F(CompanionIdentityTest, KeyCopiesAreWipedOnEveryPath) {
  MarkerRandom random;
  const base::Bytes marker(random.marker().begin(), random.marker().end());
  // A spoiled record made of the same seed, for a failing decode.
  auto pair = ASSERT_VALUE(base::crypto::Ed25519FromSeed(marker));
  Binding spoiled = ASSERT_VALUE(cspidentity::NewBinding(
      kRealm, "companion", PublicID(123456789), kName, 1, base::ByteView(pair.publicKey),
      base::WallTime::FromUnixMillis(kCreatedMS + 1)));
  localCompanionIdentityRecord bad{std::string(kCompanionIdentityDomain),
                                   base::NullableBytes(ASSERT_VALUE(cspwire::Marshal(spoiled))),
                                   base::NullableBytes(pair.privateKey.view()),
                                   static_cast<std::uint64_t>(kCreatedMS)};
  auto badBytes = ASSERT_VALUE(cspwire::Marshal(bad));
  cspvault::LoadedRecord badRecord;
  badRecord.Plaintext = base::SecretBytes(base::ByteView(badBytes));
  base::Wipe(badBytes);
  wipeLocalCompanionIdentity(bad);

  testkit::FreedMemoryWatch watch(marker);
  {
    ASSERT_VALUE(EnsureCompanionIdentity(store, lock.get(), kRealm, PublicID(123456789), kName,
                                         &random, Clock()));
    auto local = ASSERT_VALUE(localCompanionIdentityMaterial(store, lock.get()));
    auto product = ASSERT_VALUE(companionIdentityMaterial(store, lock.get()));
    EXPECT_TRUE(std::equal(marker.begin(), marker.end(), local.PrivateKey.view().begin()));
    EXPECT_TRUE(std::equal(marker.begin(), marker.end(), product.PrivateKey.view().begin()));
    badRecord.AAD = Stored().AAD;
    EXPECT_RESULT_ERROR(decodeLocalCompanionIdentity(badRecord), ErrCompanionIdentityKeyBinding);
  }
  watch.Stop();
  EXPECT_EQ(watch.Unwiped(), 0u);
}

// ---- Registration --------------------------------------------------------------

class CompanionRegistrationTest : public CompanionIdentityTest {
 protected:
  void SetUp() override {
    CompanionIdentityTest::SetUp();
    local = ASSERT_VALUE(Ensure(kRealm, PublicID(), kName));
    registry.watchedLock = lock.get();
  }
  base::Result<Binding> Register() {
    return EnsureCompanionRegistered(base::Context::Background(), store, lock.get(), &registry);
  }
  Binding local;
  testkit::FakePublicIdentityRegistry registry;
};

TEST_F(CompanionRegistrationTest, KnownBindingIsConfirmedWithoutACommit) {
  registry.AddBinding(local);
  const Binding confirmed = ASSERT_VALUE(Register());
  EXPECT_TRUE(confirmed.Equal(local));
  EXPECT_EQ(registry.Actions(), std::vector<std::string>{"lookup"});
  EXPECT_EQ(registry.Lookups(), 1u);
  EXPECT_EQ(registry.Commits(), 0u);
  EXPECT_TRUE(registry.LockFreeInEveryCall());
}

TEST_F(CompanionRegistrationTest, AnyFailedSelfLookupRegisters) {
  const std::function<void(testkit::FakePublicIdentityRegistry&)> faults[] = {
      [](auto&) {},                                                   // not known yet
      [this](auto& r) { r.AddBinding(local), r.failLookup = true; },  // lookup refused
      [](auto& r) { r.failChallengeActions = {"lookup"}; },           // challenge refused
  };
  for (const auto& fault : faults) {
    testkit::FakePublicIdentityRegistry fresh;
    fresh.watchedLock = lock.get();
    fault(fresh);
    auto confirmed =
        EnsureCompanionRegistered(base::Context::Background(), store, lock.get(), &fresh);
    ASSERT_TRUE(confirmed) << confirmed.error();
    EXPECT_TRUE(confirmed->Equal(local));
    EXPECT_EQ(fresh.Actions(), (std::vector<std::string>{"lookup", "register"}));
    EXPECT_EQ(fresh.Commits(), 1u);
    EXPECT_TRUE(fresh.LockFreeInEveryCall());
  }
  EXPECT_EQ(Live(), 1u);  // the local record is never changed
}

TEST_F(CompanionRegistrationTest, SubstitutedLookupAnswerIsRefusedWithoutACommit) {
  Binding other = local;
  other.DisplayName = "Someone else";
  registry.lookupAnswer = other;
  registry.AddBinding(local);
  EXPECT_RESULT_ERROR(Register(), ErrCompanionIdentitySubstitution);
  EXPECT_EQ(registry.Commits(), 0u);
}

TEST_F(CompanionRegistrationTest, RegistrationFailuresAreNamed) {
  Binding other = local;
  other.PublicID = PublicID(local.PublicID.value() == 100000000 ? 100000001 : 100000000);
  struct Case {
    const char* name;
    std::function<void(testkit::FakePublicIdentityRegistry&)> fault;
    base::Error want;
  };
  const Case cases[] = {
      {"commit names another binding", [&](auto& r) { r.commitAnswer = other; },
       ErrCompanionRegistration},
      {"commit refused", [](auto& r) { r.failCommit = true; }, ErrCompanionRegistration},
      {"register challenge refused", [](auto& r) { r.failChallengeActions = {"register"}; },
       ErrCompanionRegistrationUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakePublicIdentityRegistry fresh;
    c.fault(fresh);
    EXPECT_RESULT_ERROR(
        EnsureCompanionRegistered(base::Context::Background(), store, lock.get(), &fresh), c.want);
  }
  EXPECT_RESULT_ERROR(
      EnsureCompanionRegistered(base::Context::Background(), store, lock.get(), nullptr),
      ErrCompanionRegistrationConfiguration);
}

TEST_F(CompanionRegistrationTest, UninitializedPackageIsNotRegistered) {
  ASSERT_FALSE(store.Close());
  root = scratch / "empty";
  CreateStore();
  EXPECT_RESULT_ERROR(Register(), ErrCompanionIdentityNotInitialized);
  EXPECT_TRUE(registry.Actions().empty());
}

}  // namespace
}  // namespace cspcompanionrecords
