#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "base/hash.h"
#include "companion/cspcurl/curl_testing.h"
#include "companion/cspcurl/persistence.h"
#include "companion/cspvault/scratch_vault_testing.h"
#include "testkit/error_assert.h"

namespace cspcurl {
namespace {

using testing::IssuedRecord;
using testing::RecordIn;

AttachmentID IDOf(const Record& r) { return first32(r.AttachmentID); }

Record WithAttachment(Record r, std::uint8_t first) {
  r.AttachmentID = ByteField(testing::Seq(first, 32));
  return r;
}

class VaultPersistenceTest : public cspvault::ScratchVaultTest {
 protected:
  void SetUp() override {
    CreateStore();
    persistence = std::make_unique<VaultPersistence>(store);
  }
  std::unique_ptr<VaultPersistence> persistence;
};

TEST_F(VaultPersistenceTest, VersionChainOneRecordReplacedInPlace) {
  ASSERT_FALSE(persistence->Create(IssuedRecord()));
  const std::pair<std::string_view, std::uint64_t> chain[] = {
      {kAwaitingLocal, 2}, {kAuthorizedAwaitingChannel, 3}, {kConnected, 4}, {kRevoked, 5}};
  for (const auto& [state, version] : chain) {
    Record next = RecordIn(state, version);
    ASSERT_FALSE(persistence->CompareAndSwap(version - 1, next)) << state;
    auto loaded = persistence->Load(IDOf(next));
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(loaded->Found);
    EXPECT_EQ(loaded->Record, next);
  }
  EXPECT_EQ(Live(), 1u);
  auto [raw, found] = store.Get(rawCurlRecordID(IssuedRecord().AttachmentID));
  ASSERT_TRUE(found);
  EXPECT_EQ(raw.AAD.Purpose.text(), "raw_curl_attachment");
  EXPECT_EQ(raw.AAD.SchemaVersion, 1u);
  EXPECT_EQ(raw.AAD.CreatedAtMS, RecordIn(kRevoked).UpdatedAtMS);

  // Reopened, the vault gives the last version back.
  ReopenStore();
  VaultPersistence again(store);
  auto all = again.LoadAll();
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0], RecordIn(kRevoked, 5));
}

TEST_F(VaultPersistenceTest, IdentifierHasNoLengthPrefix) {
  ASSERT_FALSE(persistence->Create(IssuedRecord()));
  const auto id = IssuedRecord().AttachmentID;
  const std::uint8_t zero = 0;
  const std::uint8_t length[8] = {0, 0, 0, 0, 0, 0, 0, 32};
  const auto prefixed = base::crypto::Sha256(
      {base::AsBytes(kVaultIDLabel), base::ByteView(&zero, 1), base::ByteView(length), id});
  EXPECT_FALSE(store.Get(prefixed).second);
  EXPECT_TRUE(store.Get(rawCurlRecordID(id)).second);
}

TEST_F(VaultPersistenceTest, CreateOnceOnlyIssuedVersionOne) {
  ASSERT_FALSE(persistence->Create(IssuedRecord()));
  EXPECT_ERROR(persistence->Create(IssuedRecord()), errCASConflict);
  Record sameID = IssuedRecord();
  sameID.DescriptorSecretHash = ByteField(base::Bytes(32, 0x33));
  EXPECT_ERROR(persistence->Create(sameID), errCASConflict);
  for (const Record& bad :
       {WithAttachment(RecordIn(kAwaitingLocal), 9), WithAttachment(RecordIn(kRevoked, 2), 9)}) {
    EXPECT_ERROR(persistence->Create(bad), ErrVaultCreateRejected);
  }
  Record version2 = WithAttachment(IssuedRecord(), 9);
  version2.Version = 2;
  EXPECT_ERROR(persistence->Create(version2), ErrVaultCreateRejected);
  EXPECT_EQ(Live(), 1u);
}

TEST_F(VaultPersistenceTest, CompareAndSwapRefusals) {
  ASSERT_FALSE(persistence->Create(IssuedRecord()));
  EXPECT_ERROR(persistence->CompareAndSwap(0, RecordIn(kRevoked, 1)), ErrVaultTransitionRejected);
  EXPECT_ERROR(persistence->CompareAndSwap(2, RecordIn(kConnected, 4)), ErrVaultTransitionRejected);
  Record invalid = RecordIn(kAwaitingLocal);
  invalid.UpdatedAtMS = invalid.AbsoluteExpiresAtMS;
  EXPECT_ERROR(persistence->CompareAndSwap(1, invalid), ErrVaultTransitionRejected);

  struct Case {
    const char* name;
    std::uint64_t expected;
    Record next;
  };
  Record pin = RecordIn(kAwaitingLocal);
  pin.Binding.SPKIPin += "x";
  Record ceiling = RecordIn(kAwaitingLocal);
  ceiling.CapabilityCeiling[2] = "companion.filez";
  Record unknown = WithAttachment(RecordIn(kAwaitingLocal), 9);
  const Case cases[] = {
      {"other stored version", 2, RecordIn(kAuthorizedAwaitingChannel)},
      {"binding field", 1, pin},
      {"ceiling entry", 1, ceiling},
      {"nothing stored", 1, unknown},
  };
  for (const auto& c : cases)
    EXPECT_ERROR(persistence->CompareAndSwap(c.expected, c.next), errCASConflict) << c.name;
  auto loaded = persistence->Load(IDOf(IssuedRecord()));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->Record, IssuedRecord());
}

TEST_F(VaultPersistenceTest, TwoWritersOfOneVersionExactlyOneWins) {
  ASSERT_FALSE(persistence->Create(IssuedRecord()));
  VaultPersistence other(store);
  std::latch start(2);
  std::atomic<int> won{0}, conflicted{0};
  auto writer = [&](Persistence& p, std::string_view state) {
    start.arrive_and_wait();
    base::Error err = p.CompareAndSwap(1, RecordIn(state, 2));
    if (!err) ++won;
    if (base::Is(err, errCASConflict)) ++conflicted;
  };
  {
    std::jthread a(writer, std::ref(static_cast<Persistence&>(*persistence)), kAwaitingLocal);
    std::jthread b(writer, std::ref(static_cast<Persistence&>(other)), kRevoked);
  }
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(conflicted.load(), 1);
  auto loaded = persistence->Load(IDOf(IssuedRecord()));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->Record.Version, 2u);
}

TEST_F(VaultPersistenceTest, StaleReadOfAnotherWriterConflicts) {
  // Both read version 1; the second writer's expectation no longer holds.
  ASSERT_FALSE(persistence->Create(IssuedRecord()));
  VaultPersistence other(store);
  ASSERT_FALSE(persistence->CompareAndSwap(1, RecordIn(kAwaitingLocal)));
  EXPECT_ERROR(other.CompareAndSwap(1, RecordIn(kRevoked, 2)), errCASConflict);
}

TEST_F(VaultPersistenceTest, LoadAnswers) {
  auto none = persistence->Load(IDOf(IssuedRecord()));
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->Found);

  const AttachmentID foreign = IDOf(WithAttachment(IssuedRecord(), 7));
  // A record of another purpose under a curl identifier.
  const auto otherPurpose = cspvault::RegisteredPurposes().back();
  ASSERT_NE(otherPurpose, kPurpose);
  ASSERT_FALSE(RawPut(rawCurlRecordID(foreign), otherPurpose, 1, base::AsBytes("x")));
  EXPECT_RESULT_ERROR(persistence->Load(foreign), ErrVaultRecordType);

  // Another attachment's record under this identifier, and undecodable bytes.
  const AttachmentID moved = IDOf(WithAttachment(IssuedRecord(), 8));
  auto encoded = encodeRecord(IssuedRecord());
  ASSERT_TRUE(encoded) << encoded.error();
  ASSERT_FALSE(RawPut(rawCurlRecordID(moved), kPurpose, 1, encoded->view()));
  EXPECT_RESULT_ERROR(persistence->Load(moved), ErrVaultRecordRejected);
  const AttachmentID garbled = IDOf(WithAttachment(IssuedRecord(), 9));
  ASSERT_FALSE(RawPut(rawCurlRecordID(garbled), kPurpose, 1, base::AsBytes("garbage")));
  EXPECT_RESULT_ERROR(persistence->Load(garbled), ErrVaultRecordRejected);
}

TEST_F(VaultPersistenceTest, LoadAllSkipsOtherSchemasAndFailsWhole) {
  auto empty = persistence->LoadAll();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  ASSERT_FALSE(persistence->Create(IssuedRecord()));
  ASSERT_FALSE(RawPut(rawCurlRecordID(IDOf(WithAttachment(IssuedRecord(), 7))), kPurpose, 2,
                      base::AsBytes("a later schema")));
  auto all = persistence->LoadAll();
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 1u);

  // A record stored under an identifier that is not its attachment's.
  auto encoded = encodeRecord(WithAttachment(IssuedRecord(), 5));
  ASSERT_TRUE(encoded) << encoded.error();
  ASSERT_FALSE(RawPut(rawCurlRecordID(IDOf(WithAttachment(IssuedRecord(), 6))), kPurpose, 1,
                      encoded->view()));
  EXPECT_RESULT_ERROR(persistence->LoadAll(), ErrVaultRecordRejected);
}

TEST_F(VaultPersistenceTest, DeleteTerminalRemovesRecordsAndTombstones) {
  std::vector<Record> terminal;
  for (std::uint8_t i = 0; i < 70; ++i) {
    Record r = WithAttachment(IssuedRecord(), static_cast<std::uint8_t>(i + 1));
    ASSERT_FALSE(persistence->Create(r));
    r.State = kExpired;
    r.Version = 2;
    ASSERT_FALSE(persistence->CompareAndSwap(1, r));
    terminal.push_back(r);
  }
  Record live = WithAttachment(IssuedRecord(), 200);
  ASSERT_FALSE(persistence->Create(live));
  // A non-terminal record, or one stored in another form, is refused.
  EXPECT_ERROR(persistence->DeleteTerminal(std::vector{live}, wall.Now()), ErrVaultDeleteRejected);
  Record stale = terminal[0];
  stale.UpdatedAtMS += 1;
  EXPECT_ERROR(persistence->DeleteTerminal(std::vector{stale}, wall.Now()), errCASConflict);
  EXPECT_EQ(Live(), 71u);

  ASSERT_FALSE(persistence->DeleteTerminal(terminal, wall.Now()));
  EXPECT_EQ(Live(), 1u);
  const auto manifest = store.Manifest();
  EXPECT_TRUE(!manifest.Tombstones || manifest.Tombstones->empty());
  auto all = persistence->LoadAll();
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0], live);
}

TEST_F(VaultPersistenceTest, ClosedVaultErrorsPassUnchanged) {
  ASSERT_FALSE(persistence->Create(IssuedRecord()));
  ASSERT_FALSE(store.Close());
  EXPECT_ERROR(persistence->Create(WithAttachment(IssuedRecord(), 9)), cspvault::ErrVaultClosed);
}

TEST_F(VaultPersistenceTest, ClosedVaultIsNoAbsentRecord) {
  // A vault that cannot be read says so; it never answers "nothing stored" or
  // "another version".
  ASSERT_FALSE(persistence->Create(IssuedRecord()));
  ASSERT_FALSE(store.Close());
  EXPECT_RESULT_ERROR(persistence->Load(IDOf(IssuedRecord())), cspvault::ErrVaultClosed);
  EXPECT_ERROR(persistence->CompareAndSwap(1, RecordIn(kAwaitingLocal)), cspvault::ErrVaultClosed);
}

}  // namespace
}  // namespace cspcurl
