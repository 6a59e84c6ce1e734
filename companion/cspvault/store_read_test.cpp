// Reads, their bounds, process scopes and Close.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "companion/cspvault/store_testing.h"
#include "testkit/error_assert.h"

namespace cspvault {
namespace {

using namespace store_testing;

constexpr std::size_t kSettingsCount = 131;  // one more than a selected read may offer
const RecordClass kSettings{"settings", 1};
const RecordClass kAudit{"audit_log", 2};

RecordID SettingsID(std::size_t i) { return ID(static_cast<std::uint8_t>(i), 1); }
RecordID AuditID(std::size_t i) { return ID(static_cast<std::uint8_t>(i), 2); }
RecordID AbsentID(std::size_t i) { return ID(static_cast<std::uint8_t>(i), 9); }

// One open vault for the read-only cases: 131 settings records and 3 audit
// records.
class StoreRead : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new platform::ScratchDir;
    auto store = Store::Create(*scratch_ / "vault", kPassphrase, base::WallTime(), kNoWords);
    ASSERT_TRUE(store) << store.error();
    std::vector<Put> puts;
    for (std::size_t i = 0; i < kSettingsCount; ++i)
      puts.push_back(MakePut(SettingsID(i), std::string("s").append(std::to_string(i))));
    for (std::size_t i = 0; i < 3; ++i)
      puts.push_back(MakePut(AuditID(i), "a" + std::to_string(i), "audit_log", 2));
    ASSERT_FALSE(store->Commit(Tx(std::move(puts))));
    store_ = new Store(std::move(*store));
  }
  static void TearDownTestSuite() {
    store_->Close();
    delete store_;
    delete scratch_;
  }

  static inline platform::ScratchDir* scratch_ = nullptr;
  static inline Store* store_ = nullptr;
};

TEST_F(StoreRead, GetReturnsTheCallersOwnCopy) {
  auto [first, found] = store_->Get(SettingsID(5));
  ASSERT_TRUE(found);
  EXPECT_EQ(Text(first), "s5");
  first.Plaintext.mutable_view()[0] = 'X';
  first.AAD.RecordID.mutable_bytes()[0] ^= 1;
  auto [second, again] = store_->Get(SettingsID(5));
  ASSERT_TRUE(again);
  EXPECT_EQ(Text(second), "s5");
  EXPECT_EQ(second.AAD.RecordID, base::NullableBytes(SettingsID(5)));
  EXPECT_FALSE(store_->Get(AbsentID(1)).second);
  EXPECT_FALSE(store_->Get(RecordID{}).second);

  auto checked = store_->GetChecked(SettingsID(5));
  ASSERT_TRUE(checked && *checked);
  EXPECT_EQ(Text(**checked), "s5");
  auto absent = store_->GetChecked(AbsentID(1));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(store_->GetChecked(RecordID{})), ErrReadRecord));
}

TEST_F(StoreRead, GetManyAtAndBeyondItsBound) {
  std::vector<RecordID> same(64, SettingsID(1));
  auto one = store_->GetMany(same);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->size(), 1u);

  std::vector<RecordID> mixed;
  for (std::size_t i = 0; i < 32; ++i) mixed.push_back(SettingsID(i));
  for (std::size_t i = 0; i < 32; ++i) mixed.push_back(AbsentID(i));
  auto half = store_->GetMany(mixed);
  ASSERT_TRUE(half) << half.error();
  EXPECT_EQ(half->size(), 32u);
  EXPECT_EQ(Text(half->at(SettingsID(31))), "s31");

  mixed.push_back(SettingsID(40));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(store_->GetMany(mixed)), ErrBoundedRead));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(store_->GetMany({})), ErrBoundedRead));
  std::vector<RecordID> zero{SettingsID(1), RecordID{}};
  EXPECT_TRUE(base::Is(testkit::ErrorOf(store_->GetMany(zero)), ErrReadRecord));
}

TEST_F(StoreRead, GetManySelectedArgumentBounds) {
  auto none = [](const RecordID&, const LoadedRecord&) -> base::Result<bool> { return false; };
  std::vector<RecordID> ids{AbsentID(0)};
  std::vector<RecordClass> eight(8, kAudit);
  std::vector<RecordClass> nine(9, kAudit);
  EXPECT_TRUE(store_->GetManySelected(ids, eight, none));
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(store_->GetManySelected(ids, nine, none)), ErrBoundedSelectedRead));
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(store_->GetManySelected(ids, {}, none)), ErrBoundedSelectedRead));
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(store_->GetManySelected({}, eight, none)), ErrBoundedSelectedRead));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(store_->GetManySelected(ids, eight, RecordSelector())),
                       ErrBoundedSelectedRead));
  std::vector<RecordID> many;
  for (std::size_t i = 0; i < 130; ++i) many.push_back(AbsentID(i));
  std::vector<RecordClass> audit{kAudit};
  EXPECT_TRUE(store_->GetManySelected(many, audit, none));
  many.push_back(AbsentID(200));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(store_->GetManySelected(many, audit, none)),
                       ErrBoundedSelectedRead));

  for (const RecordClass& bad : {RecordClass{"settings", 0}, RecordClass{"Settings", 1},
                                 RecordClass{"settings", kMaxUnsigned63 + 1}}) {
    std::vector<RecordClass> classes{kAudit, bad};
    EXPECT_TRUE(
        base::Is(testkit::ErrorOf(store_->GetManySelected(ids, classes, none)), ErrSelectedClass));
  }
  std::vector<RecordID> zero{RecordID{}};
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(store_->GetManySelected(zero, audit, none)), ErrReadRecord));
}

TEST_F(StoreRead, GetManySelectedCandidateAndGraphBounds) {
  std::vector<RecordClass> settings{kSettings};
  std::vector<RecordID> offered;
  auto record = [&](const RecordID& id, const LoadedRecord& r) -> base::Result<bool> {
    EXPECT_EQ(r.AAD.RecordID, base::NullableBytes(id));
    offered.push_back(id);
    return false;
  };
  // Requesting one member leaves 130 candidates: at the bound. The requested
  // member is never offered.
  std::vector<RecordID> member{SettingsID(7)};
  auto at = store_->GetManySelected(member, settings, record);
  ASSERT_TRUE(at) << at.error();
  EXPECT_EQ(offered.size(), 130u);
  EXPECT_EQ(std::count(offered.begin(), offered.end(), SettingsID(7)), 0);
  EXPECT_EQ(at->Records.size(), 1u);
  EXPECT_EQ(ASSERT_VALUE(cspwire::Marshal(at->Manifest)),
            ASSERT_VALUE(cspwire::Marshal(store_->Manifest())));
  // Requesting an absent id leaves all 131.
  std::vector<RecordID> absent{AbsentID(0)};
  EXPECT_TRUE(base::Is(testkit::ErrorOf(store_->GetManySelected(absent, settings, record)),
                       ErrCandidateSetBound));

  // Requested ids without a record count toward the 130 of the graph (one
  // requested member keeps the candidates at 130).
  std::vector<RecordID> hundred{SettingsID(0)};
  for (std::size_t i = 0; i < 99; ++i) hundred.push_back(AbsentID(i));
  for (int limit : {30, 31}) {
    int taken = 0;
    auto takeSome = [&](const RecordID&, const LoadedRecord&) -> base::Result<bool> {
      return taken++ < limit;
    };
    auto snap = store_->GetManySelected(hundred, settings, takeSome);
    if (limit == 30) {
      ASSERT_TRUE(snap) << snap.error();
      EXPECT_EQ(snap->Records.size(), 31u);
    } else {
      EXPECT_TRUE(base::Is(testkit::ErrorOf(snap), ErrGraphBound));
    }
  }

  const base::Error mine = base::Error::Fixed("selector says no");
  auto failing = [&](const RecordID&, const LoadedRecord&) -> base::Result<bool> {
    return base::Fail(mine);
  };
  std::vector<RecordClass> audit{kAudit};
  auto failed = store_->GetManySelected(absent, audit, failing);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().SameAs(mine));
}

TEST_F(StoreRead, CallbacksThatCallBackAreRefused) {
  std::vector<RecordClass> audit{kAudit};
  std::vector<RecordID> ids{SettingsID(0)};
  int calls = 0;
  auto reentrant = [&](const RecordID&, const LoadedRecord&) -> base::Result<bool> {
    ++calls;
    EXPECT_FALSE(store_->Get(SettingsID(0)).second);
    EXPECT_TRUE(base::Is(testkit::ErrorOf(store_->GetMany(ids)), ErrReentrantCall));
    EXPECT_TRUE(base::Is(testkit::ErrorOf(store_->GetChecked(SettingsID(0))), ErrReentrantCall));
    EXPECT_TRUE(base::Is(store_->Commit(Tx(Puts(MakePut(AbsentID(1), "x")))), ErrReentrantCall));
    EXPECT_TRUE(base::Is(store_->Close(), ErrReentrantCall));
    EXPECT_TRUE(store_->Header().Validate());
    return true;
  };
  auto snap = store_->GetManySelected(ids, audit, reentrant);
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(snap->Records.size(), 4u);
  EXPECT_TRUE(store_->Get(SettingsID(0)).second) << "served again once the selector returned";
}

TEST(StoreAbsent, AnswersLikeAClosedStore) {
  Store absent;
  EXPECT_FALSE(absent.Get(ID(1)).second);
  EXPECT_TRUE(absent.Header().Validate());
  EXPECT_TRUE(base::Is(testkit::ErrorOf(absent.GetChecked(ID(1))), ErrVaultClosed));
  std::vector<RecordID> ids{ID(1)};
  std::vector<RecordClass> classes{kSettings};
  auto sel = [](const RecordID&, const LoadedRecord&) -> base::Result<bool> { return true; };
  EXPECT_TRUE(base::Is(testkit::ErrorOf(absent.GetMany(ids)), ErrBoundedRead));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(absent.GetManySelected(ids, classes, sel)),
                       ErrBoundedSelectedRead));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(absent.ProcessScope("x", [] { return nullptr; })),
                       ErrProcessScope));
  EXPECT_FALSE(absent.Close());
  EXPECT_TRUE(base::Is(absent.Commit(Tx(Puts(MakePut(ID(1), "x")))), ErrVaultClosed));
  EXPECT_TRUE(base::Is(absent.CommitWithin(Tx(Puts(MakePut(ID(1), "x"))), std::chrono::seconds(1)),
                       ErrBoundedCommit));
  EXPECT_TRUE(base::Is(absent.CommitGuarded(Tx(Puts(MakePut(ID(1), "x"))), [] { return true; }),
                       ErrGuardedCommit));
  std::vector<TombstoneEligibility> el{{ID(1), "settings", base::WallTime::FromUnixMillis(1)}};
  EXPECT_TRUE(base::Is(absent.CollectGarbage(el, base::WallTime::FromUnixMillis(2)),
                       ErrCollectionRejected));
}

struct Coordinator : ProcessScopeValue, ProcessScopeCloser {
  std::function<void()> onClose;
  int closes = 0;
  void CloseProcessScope() override {
    ++closes;
    if (onClose) onClose();
  }
};

TEST(StoreScopes, ProcessScopesAndClose) {
  platform::ScratchDir scratch;
  const std::string root = scratch / "vault";
  auto opened = Store::Create(root, kPassphrase, base::WallTime(), kNoWords);
  ASSERT_TRUE(opened) << opened.error();
  Store store = *opened;
  ASSERT_FALSE(store.Commit(Tx(Puts(MakePut(ID(1), "kept")))));
  auto [copy, found] = store.Get(ID(1));
  ASSERT_TRUE(found);

  int made = 0;
  std::vector<std::shared_ptr<Coordinator>> coordinators;
  auto factory = [&]() -> std::shared_ptr<ProcessScopeValue> {
    ++made;
    auto c = std::make_shared<Coordinator>();
    c->onClose = [&] {
      // Closed after the store let go of everything: it answers closed and
      // another opener could take the root lock.
      EXPECT_TRUE(
          base::Is(testkit::ErrorOf(store.GetMany(std::vector<RecordID>{ID(1)})), ErrVaultClosed));
      pathVaultRootIO io(root);
      auto lock = io.lock();
      EXPECT_TRUE(lock) << "root lock still held while closing scopes";
      if (lock) (*lock)->Close();
    };
    coordinators.push_back(c);
    return c;
  };
  auto first = store.ProcessScope("qs.test.coordinator.v1", factory);
  auto second = store.ProcessScope("qs.test.coordinator.v1", factory);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(made, 1);

  EXPECT_TRUE(base::Is(testkit::ErrorOf(store.ProcessScope(std::string(129, 'n'), factory)),
                       ErrProcessScope));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(store.ProcessScope("", factory)), ErrProcessScope));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(store.ProcessScope("none", ProcessScopeFactory())),
                       ErrProcessScope));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(store.ProcessScope("null", [] { return nullptr; })),
                       ErrProcessScope));
  auto reentrant = store.ProcessScope("reentrant", [&]() -> std::shared_ptr<ProcessScopeValue> {
    EXPECT_TRUE(base::Is(testkit::ErrorOf(store.ProcessScope("other", factory)), ErrReentrantCall));
    EXPECT_FALSE(store.Get(ID(1)).second);
    return nullptr;
  });
  EXPECT_TRUE(base::Is(testkit::ErrorOf(reentrant), ErrProcessScope));

  // 15 more names fill the 16; "null" registered nothing and counts for none.
  ASSERT_TRUE(store.ProcessScope(std::string(128, 'n'), factory));
  for (int i = 0; i < 14; ++i)
    ASSERT_TRUE(store.ProcessScope("scope" + std::to_string(i), factory));
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(store.ProcessScope("seventeenth", factory)), ErrProcessScopeLimit));
  EXPECT_TRUE(store.ProcessScope("qs.test.coordinator.v1", factory)) << "known names still served";
  EXPECT_EQ(made, 16);

  ASSERT_FALSE(store.Close());
  for (const auto& c : coordinators) EXPECT_EQ(c->closes, 1);
  ASSERT_FALSE(store.Close()) << "a second Close succeeds";
  for (const auto& c : coordinators) EXPECT_EQ(c->closes, 1) << "closed exactly once";

  EXPECT_EQ(Text(copy), "kept") << "copies returned earlier are untouched";
  EXPECT_FALSE(store.Get(ID(1)).second);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(store.GetChecked(ID(1))), ErrVaultClosed));
  EXPECT_TRUE(store.Header().Validate());
  EXPECT_TRUE(store.Manifest().Validate(base::Bytes(32, 0)));
  std::vector<RecordID> zero{RecordID{}};
  std::vector<RecordClass> classes{kSettings};
  auto sel = [](const RecordID&, const LoadedRecord&) -> base::Result<bool> { return true; };
  EXPECT_TRUE(base::Is(testkit::ErrorOf(store.GetMany(zero)), ErrReadRecord))
      << "checked before the state";
  EXPECT_TRUE(base::Is(testkit::ErrorOf(store.GetManySelected(zero, classes, sel)), ErrVaultClosed))
      << "looked at under the lock";
  EXPECT_TRUE(base::Is(testkit::ErrorOf(store.ProcessScope("late", factory)), ErrVaultClosed));
  EXPECT_TRUE(base::Is(store.Commit(Tx(Puts(MakePut(ID(2), "x")))), ErrVaultClosed));
}

// Readers keep running while a commit flushes its files, and every read sees
// one whole generation.
TEST(StoreConcurrency, ReadersSeeWholeCommitsAndAreNotHeldByFlushes) {
  platform::ScratchDir scratch;
  const std::string root = scratch / "vault";
  auto created = Store::Create(root, kPassphrase, base::WallTime(), kNoWords);
  ASSERT_TRUE(created) << created.error();
  ASSERT_FALSE(created->Commit(Tx(Puts(MakePut(ID(1), "v0"), MakePut(ID(2), "v0")))));
  ASSERT_FALSE(created->Close());

  auto io = std::make_shared<HookedRootIO>(root);
  auto opened = openWithRootIO(root, io, kPassphrase, kNoWords);
  ASSERT_TRUE(opened) << opened.error();
  Store store = *opened;

  // From inside the commit, between its publications, reads are served at once
  // and show the state before the commit.
  std::atomic<int> version{0};
  io->onPublish = [&](int, bool after, std::string_view dir, std::string_view) {
    if (after && dir == kManifestsDirectory) {
      auto [rec, found] = store.Get(ID(1));
      EXPECT_TRUE(found);
      EXPECT_EQ(Text(rec), "v" + std::to_string(version.load()));
    }
    return base::Error();
  };

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      std::vector<RecordID> ids{ID(1), ID(2)};
      while (!stop) {
        auto both = store.GetMany(ids);
        ASSERT_TRUE(both) << both.error();
        EXPECT_EQ(Text(both->at(ID(1))), Text(both->at(ID(2))));
        auto snap = store.GetManySelected(
            std::vector<RecordID>{ID(1)}, std::vector<RecordClass>{kSettings},
            [](const RecordID&, const LoadedRecord&) -> base::Result<bool> { return true; });
        ASSERT_TRUE(snap) << snap.error();
        EXPECT_EQ(Text(snap->Records.at(ID(1))), Text(snap->Records.at(ID(2))));
        ASSERT_TRUE(snap->Manifest.Entries);
        for (const ManifestEntry& e : *snap->Manifest.Entries)
          EXPECT_EQ(e.RecordGeneration, snap->Records.at(AsID(e.RecordID)).AAD.RecordGeneration);
        ++reads;
      }
    });
  }
  for (int i = 1; i <= 15; ++i) {
    std::string v = "v" + std::to_string(i);
    ASSERT_FALSE(store.Commit(Tx(Puts(MakePut(ID(1), v), MakePut(ID(2), v)))));
    version = i;
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(Text(store.Get(ID(2)).first), "v15");
  ASSERT_FALSE(store.Close());
}

}  // namespace
}  // namespace cspvault

namespace cspvault {
namespace {

TEST(StoreIdentity, SameVaultOnlyForHandlesOfOneOpen) {
  platform::ScratchDir scratch;
  auto a = Store::Create(scratch / "a", store_testing::kPassphrase, base::WallTime(),
                         store_testing::kNoWords);
  auto b = Store::Create(scratch / "b", store_testing::kPassphrase, base::WallTime(),
                         store_testing::kNoWords);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  const Store copy = *a;
  EXPECT_TRUE(copy.SameVault(*a));
  EXPECT_FALSE(a->SameVault(*b));
  EXPECT_FALSE(Store().SameVault(Store()));
  EXPECT_FALSE(Store().SameVault(*a));
  (void)a->Close();
  (void)b->Close();
}

}  // namespace
}  // namespace cspvault
