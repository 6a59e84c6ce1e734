// Construction over stored records: earlier boots, due expiries, duplicates,
// the deletion of long-ended records and of the tombstones a killed deletion
// left; and the count of ended records an issue keeps.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "companion/cspcurl/broker_testing.h"
#include "companion/cspvault/memory_root_testing.h"
#include "companion/cspvault/store_testing.h"
#include "testkit/error_assert.h"
#include "testkit/killed_child.h"

namespace cspcurl {
namespace {

using testing::AtMS;
using testing::Boot;
using testing::BrokerTest;
using testing::IDOf;
using testing::ServingBinding;

TEST_F(BrokerTest, ConnectedRecordOfAnEarlierBootIsRevokedAtVersionFive) {
  const AttachmentBearer bearer = AuthorizedAt(kStartMS);
  ASSERT_TRUE(broker->Authenticate(bearer, ServingBinding(), AtMS(kStartMS + 3)));
  const std::uint64_t restart = kStartMS + 60000;
  Build(AtMS(restart), Boot(0x30));
  const Record r = Stored(IDOf(bearer));
  EXPECT_EQ(r.State, kRevoked);
  EXPECT_EQ(r.Version, 5u);
  EXPECT_EQ(r.UpdatedAtMS, restart);
  EXPECT_EQ(r.BearerSecretHash.size(), 32u);  // terminal records keep their material
  EXPECT_EQ(broker->StatusLocal(IDOf(bearer)).first, r);
  for (const auto& serving : {ServingBinding(Boot(0x30)), ServingBinding()})
    EXPECT_RESULT_ERROR(broker->Authenticate(bearer, serving, AtMS(restart + 1)),
                        ErrBearerRejected);
}

TEST_F(BrokerTest, EveryUnfinishedStateOfAnEarlierBootIsRevoked) {
  const Descriptor issued = IssueAt(kStartMS);
  const AttachmentID awaiting = RedeemedAt(kStartMS);
  const AttachmentBearer authorized = AuthorizedAt(kStartMS);
  const AttachmentID denied = RedeemedAt(kStartMS);
  ASSERT_FALSE(broker->DenyLocal(denied, AtMS(kStartMS + 5)));
  Build(AtMS(kStartMS + 10), Boot(0x30));
  EXPECT_EQ(Stored(IDOf(issued)).Version, 2u);
  EXPECT_EQ(Stored(awaiting).Version, 3u);
  EXPECT_EQ(Stored(IDOf(authorized)).Version, 4u);
  for (const AttachmentID& id : {IDOf(issued), awaiting, IDOf(authorized)})
    EXPECT_EQ(Stored(id).State, kRevoked);
  EXPECT_EQ(Stored(denied).State, kDenied);
  EXPECT_EQ(Stored(denied).Version, 3u);
}

TEST_F(BrokerTest, IssuedRecordOfThisBootPastItsRedeemByIsExpiredByConstruction) {
  const Descriptor d = IssueAt(kStartMS);
  const Descriptor fresh = IssueAt(kStartMS + 200000);
  Build(AtMS(d.RedeemByMS));
  EXPECT_EQ(Stored(IDOf(d)).State, kExpired);
  EXPECT_EQ(broker->StatusLocal(IDOf(d)).first.State, kExpired);
  EXPECT_EQ(Stored(IDOf(fresh)).State, kIssued);
  EXPECT_RESULT_ERROR(broker->Redeem(d, ServingBinding(), AtMS(d.RedeemByMS)),
                      ErrDescriptorUnavailable);
  // The fresh one is still redeemable through the new broker.
  EXPECT_TRUE(broker->Redeem(fresh, ServingBinding(), AtMS(d.RedeemByMS)));
}

TEST_F(BrokerTest, DuplicateDescriptorAuthorityRefusesConstruction) {
  Record a = testing::IssuedRecord();
  Record b = a;
  b.AttachmentID = ByteField(testing::Seq(0x77, 32));
  ASSERT_FALSE(vault->Create(a));
  ASSERT_FALSE(vault->Create(b));
  auto built = Broker::NewAt(hooked, AtMS(kStartMS + 1), Boot(0x10));
  EXPECT_RESULT_ERROR(built, ErrDuplicateDescriptor);
}

TEST_F(BrokerTest, StoredAuthorityMustBeUnique) {
  const Record authorized = testing::RecordIn(kAuthorizedAwaitingChannel);
  Record otherAttachment = authorized;
  otherAttachment.AttachmentID = ByteField(testing::Seq(0x77, 32));
  otherAttachment.DescriptorSecretHash = ByteField(base::Bytes(32, 0x31));
  Record invalid = authorized;
  invalid.Version = 4;
  Record revokedTwin = otherAttachment;
  revokedTwin.State = kRevoked;
  revokedTwin.Version = 4;
  struct Case {
    const char* name;
    std::vector<Record> stored;
    base::Error want;
  } cases[] = {
      {"invalid", {invalid}, ErrPersistedState},
      {"one attachment twice", {authorized, authorized}, ErrDuplicateAttachment},
      {"one bearer twice", {authorized, otherAttachment}, ErrDuplicateBearer},
      {"a revoked twin holds no bearer authority", {authorized, revokedTwin}, {}},
  };
  for (const auto& c : cases) {
    hooked->loadAll = c.stored;
    auto built = Broker::NewAt(hooked, AtMS(kStartMS + 2000), Boot(0x10));
    if (c.want) {
      EXPECT_RESULT_ERROR(built, c.want) << c.name;
    } else {
      EXPECT_TRUE(built) << c.name << ": " << built.error();
    }
  }
}

TEST_F(BrokerTest, ForeignBootInvalidationFailsWhenTheStoreHoldsAnotherRecord) {
  // The listed record's revocation conflicts, and what the store holds under
  // its identifier has other immutable fields.
  const Descriptor d = IssueAt(kStartMS);
  Record listed = Stored(IDOf(d));
  listed.RedeemByMS -= 1;
  hooked->loadAll = std::vector{listed};
  EXPECT_RESULT_ERROR(Broker::NewAt(hooked, AtMS(kStartMS + 1), Boot(0x30)), ErrForeignBootFailed);
  EXPECT_EQ(Stored(IDOf(d)).State, kIssued);
}

TEST_F(BrokerTest, ConstructionArguments) {
  EXPECT_RESULT_ERROR(Broker::NewAt(nullptr, AtMS(kStartMS), Boot(0x10)), ErrBrokerArguments);
  EXPECT_RESULT_ERROR(Broker::NewAt(hooked, AtMS(kStartMS), BootGeneration{}), ErrBrokerArguments);
  EXPECT_RESULT_ERROR(Broker::NewAt(hooked, Instant{}, Boot(0x10)), ErrBrokerArguments);
}

TEST_F(BrokerTest, ForeignBootInvalidationContention) {
  const Descriptor d = IssueAt(kStartMS);
  hooked->beforeCAS = [](std::uint64_t, const Record&) { return errCASConflict; };
  hooked->casCalls = 0;
  EXPECT_RESULT_ERROR(Broker::NewAt(hooked, AtMS(kStartMS + 1), Boot(0x30)),
                      ErrForeignBootContention);
  EXPECT_EQ(hooked->casCalls, kMaxTerminalAttempts);
  EXPECT_EQ(Stored(IDOf(d)).State, kIssued);
}

TEST_F(BrokerTest, EndedRecordsOlderThanEightHoursAreDeleted) {
  const AttachmentID kept = RedeemedAt(kStartMS);
  ASSERT_FALSE(broker->Revoke(kept, AtMS(kStartMS + 10)));
  const AttachmentID old = RedeemedAt(kStartMS);
  ASSERT_FALSE(broker->Revoke(old, AtMS(kStartMS + 9)));
  const Descriptor open = IssueAt(kStartMS + 20);
  // One millisecond past eight hours since the older revocation only.
  Build(AtMS(kStartMS + 9 + kTerminalRetentionMS + 1));
  EXPECT_FALSE(broker->StatusLocal(old).second);
  EXPECT_FALSE(vault->Load(old)->Found);
  EXPECT_TRUE(broker->StatusLocal(kept).second);
  EXPECT_EQ(Stored(kept).State, kRevoked);
  // The open descriptor was expired by this construction, not deleted.
  EXPECT_EQ(Stored(IDOf(open)).State, kExpired);
  EXPECT_EQ(Live(), 2u);
  const auto manifest = store.Manifest();
  EXPECT_TRUE(!manifest.Tombstones || manifest.Tombstones->empty());
}

class BrokerRetentionTest : public BrokerTest {
 protected:
  BrokerRetentionTest() { memoryRoot = std::make_shared<cspvault::MemoryRootIO>(); }
};

TEST_F(BrokerRetentionTest, IssuedAndExpiredDescriptorsNeverFillTheVault) {
  // Ten boots two hours apart, thirty descriptors each, every one left to
  // expire unredeemed: 300 records in all, more than the vault's 256.
  constexpr int kBoots = 10, kPerBoot = 30;
  std::size_t mostLive = 0;
  std::uint64_t now = kStartMS;
  for (int boot = 0; boot < kBoots; ++boot) {
    const BootGeneration generation = Boot(static_cast<std::uint8_t>(0x40 + boot));
    Build(AtMS(now), generation);
    for (int i = 0; i < kPerBoot; ++i) {
      IssueRequest r = Request(AtMS(now + i));
      r.Binding = ServingBinding(generation);
      auto d = broker->Issue(r, AtMS(now + i));
      ASSERT_TRUE(d) << "boot " << boot << " descriptor " << i << ": " << d.error();
      mostLive = std::max(mostLive, Live());
    }
    auto [expired, err] = broker->Expire(AtMS(now + 400000));
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(expired, static_cast<std::size_t>(kPerBoot));
    now += 2 * 3600 * 1000;
  }
  Build(AtMS(now + kTerminalRetentionMS));
  EXPECT_EQ(Live(), 0u);
  EXPECT_LE(mostLive, static_cast<std::size_t>(5 * kPerBoot));
}

TEST_F(BrokerRetentionTest, ASteadyRateOfDescriptorsInOneBootNeverFillsTheVault) {
  // A day of one boot, a descriptor every two minutes: every other one
  // revoked at once, the rest left to expire. No construction runs between.
  std::vector<AttachmentID> ids;
  std::size_t mostLive = 0;
  std::uint64_t now = kStartMS;
  for (int i = 0; i < 720; ++i, now += 120000) {
    auto [expired, err] = broker->Expire(AtMS(now));
    ASSERT_FALSE(err) << err;
    auto d = broker->Issue(Request(AtMS(now)), AtMS(now));
    ASSERT_TRUE(d) << "descriptor " << i << ": " << d.error();
    ids.push_back(IDOf(*d));
    if (i % 2 == 0) {
      ASSERT_FALSE(broker->Revoke(ids.back(), AtMS(now + 1000)));
    }
    mostLive = std::max(mostLive, Live());
  }
  // Ended records stored, and the few open ones within their redeem window.
  EXPECT_LE(mostLive, kMaxStoredTerminal + 4);
  // An ended attachment whose record went early still answers as ended ...
  const AttachmentID early = ids[ids.size() - 2 * kMaxStoredTerminal];
  EXPECT_FALSE(vault->Load(early)->Found);
  EXPECT_EQ(broker->StatusLocal(early).first.State, kRevoked);
  EXPECT_FALSE(broker->Revoke(early, AtMS(now)));
  // ... until nothing can refer to it any more.
  EXPECT_FALSE(broker->StatusLocal(ids.front()).second);
  EXPECT_ERROR(broker->Revoke(ids.front(), AtMS(now)), ErrAttachmentUnavailable);
  const auto manifest = store.Manifest();
  EXPECT_TRUE(!manifest.Tombstones || manifest.Tombstones->empty());
}

constexpr const char* kKilledChildEnv = "QS_CURL_KILLED_DELETION_VAULT";

// The child's half: ended records in a new vault at the folder the parent
// names, then their deletion, killed by SIGKILL as soon as the deleting
// commit is on disk, before its tombstones are collected.
TEST(CurlDeletionKill, ChildKilledAfterTheDeletingCommit) {
  const char* root = std::getenv(kKilledChildEnv);
  if (root == nullptr) GTEST_SKIP() << "run by AKilledDeletionLeavesNoTombstonesAfterTheNextStart";
  {
    auto created = cspvault::Store::Create(root, cspvault::store_testing::kPassphrase,
                                           base::WallTime::FromUnixMillis(testing::kIssuedMS), {});
    ASSERT_TRUE(created) << created.error();
    ASSERT_FALSE(created->Close());
  }
  auto io = std::make_shared<cspvault::store_testing::HookedRootIO>(root);
  auto store =
      ASSERT_VALUE(cspvault::openWithRootIO(root, io, cspvault::store_testing::kPassphrase, {}));
  VaultPersistence persistence(store);
  std::vector<Record> ended;
  for (std::uint8_t n = 1; n <= 3; ++n) {
    Record issued = testing::IssuedRecord();
    issued.AttachmentID = ByteField(testing::Seq(n, 32));
    ASSERT_FALSE(persistence.Create(issued));
    Record revoked = issued;
    revoked.State = std::string(kRevoked);
    revoked.Version = 2;
    revoked.UpdatedAtMS = testing::kIssuedMS + 1000;
    ASSERT_FALSE(persistence.CompareAndSwap(1, revoked));
    ended.push_back(revoked);
  }
  io->onPublish = [](int, bool after, std::string_view dir, std::string_view) {
    if (after && dir == cspvault::kHeadsDirectory) ::kill(::getpid(), SIGKILL);
    return base::Error();
  };
  (void)persistence.DeleteTerminal(ended,
                                   base::WallTime::FromUnixMillis(testing::kIssuedMS + 2000));
  ADD_FAILURE() << "still running after the deleting commit";
}

TEST(CurlDeletionKill, AKilledDeletionLeavesNoTombstonesAfterTheNextStart) {
  platform::ScratchDir scratch;
  const std::string root = scratch / "vault";
  ASSERT_TRUE(testkit::RunTestKilledInChild("CurlDeletionKill.ChildKilledAfterTheDeletingCommit",
                                            kKilledChildEnv, root));
  auto store = ASSERT_VALUE(cspvault::Store::Open(root, cspvault::store_testing::kPassphrase, {}));
  auto before = store.Manifest();
  ASSERT_TRUE(before.Tombstones);
  EXPECT_EQ(before.Tombstones->size(), 3u) << "killed before the collection";
  EXPECT_TRUE(!before.Entries || before.Entries->empty());

  auto broker = Broker::NewAt(std::make_shared<VaultPersistence>(store),
                              AtMS(testing::kIssuedMS + 3000), Boot(0x10));
  ASSERT_TRUE(broker) << broker.error();
  const auto after = store.Manifest();
  EXPECT_TRUE(!after.Tombstones || after.Tombstones->empty());
  ASSERT_FALSE(store.Close());
}

}  // namespace
}  // namespace cspcurl
