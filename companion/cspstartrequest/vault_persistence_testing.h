// Test support for the start request vault records (tests and benchmarks
// only): a real vault in a scratch directory with a persistence over it, raw
// writes that bypass the persistence, and the peer that reaches its commit.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "base/testing/manual_clock.h"
#include "companion/cspstartrequest/records_testing.h"
#include "companion/cspstartrequest/vault_persistence.h"
#include "companion/cspvault/memory_root_testing.h"
#include "companion/cspvault/store.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"

namespace cspstartrequest {

class VaultPersistenceTestPeer {
 public:
  using CommitFn = std::function<base::Error(const cspvault::Transaction&)>;
  // Replaces the persistence's commit; `next` is the store's.
  static void InterceptCommits(
      VaultPersistence& p,
      std::function<base::Error(const cspvault::Transaction&, const CommitFn& next)> hook) {
    CommitFn next = [&p](const cspvault::Transaction& tx) { return p.store_.Commit(tx); };
    p.commit_ = [hook = std::move(hook), next](const cspvault::Transaction& tx) {
      return hook(tx, next);
    };
  }
};

namespace testing_util {

inline constexpr std::string_view kPassphrase = "correct horse battery staple";

class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const base::WallTime createdAt = base::WallTime::FromUnixMillis(1700000000000);
    auto created = memoryRoot ? cspvault::createWithRootIO(root, memoryRoot, kPassphrase,
                                                           createdAt, {}, Options())
                              : cspvault::Store::Create(root, kPassphrase, createdAt, {}, Options());
    ASSERT_TRUE(created) << created.error();
    store = *created;
    auto p = NewVaultPersistence(store);
    ASSERT_TRUE(p) << p.error();
    persistence = std::move(*p);
  }
  void TearDown() override { (void)store.Close(); }

  cspvault::StoreOptions Options() { return {.wallClock = &wall}; }

  // Closes the vault and opens it again with a new persistence.
  void Reopen() {
    persistence.reset();
    ASSERT_FALSE(store.Close());
    auto opened = memoryRoot ? cspvault::openWithRootIO(root, memoryRoot, kPassphrase, {}, Options())
                             : cspvault::Store::Open(root, kPassphrase, {}, Options());
    ASSERT_TRUE(opened) << opened.error();
    store = *opened;
    auto p = NewVaultPersistence(store);
    ASSERT_TRUE(p) << p.error();
    persistence = std::move(*p);
  }

  // Closes the vault and continues on a new, empty one.
  void FreshVault() {
    persistence.reset();
    (void)store.Close();
    root = scratch / ("vault-" + std::to_string(++vaults));
    SetUp();
  }

  base::Error RawPut(const cspvault::RecordID& id, std::string_view purpose, std::uint64_t schema,
                     base::ByteView plaintext) {
    cspvault::Transaction tx;
    tx.Puts.push_back({id, cspvault::Purpose(purpose), schema, base::SecretBytes(plaintext)});
    return store.Commit(tx);
  }
  std::size_t Live() const {
    auto m = store.Manifest();
    return m.Entries ? m.Entries->size() : 0;
  }
  // The stored quota record of `owner`, if any.
  std::optional<quotaRecord> Quota(std::uint8_t owner) const {
    auto [rec, found] = store.Get(quotaRecordID(Filled<32>(owner)));
    if (!found) return std::nullopt;
    quotaRecord q;
    if (cspwire::UnmarshalExact(rec.Plaintext.view(), q)) return std::nullopt;
    return q;
  }
  base::Bytes QuotaBytes(std::uint8_t owner) const {
    auto [rec, found] = store.Get(quotaRecordID(Filled<32>(owner)));
    return found ? base::Bytes(rec.Plaintext.view().begin(), rec.Plaintext.view().end())
                 : base::Bytes{};
  }
  bool HasStart(const Record& r) const {
    return store.Get(startRecordID(r.Request.Requester.AttachmentID, r.Request.IdempotencyKey))
        .second;
  }

  std::shared_ptr<cspvault::MemoryRootIO> memoryRoot;
  platform::ScratchDir scratch;
  std::string root = scratch / "vault";
  int vaults = 0;
  base::ManualWallClock wall{base::WallTime::FromUnixMillis(1750000000000)};
  cspvault::Store store;
  std::unique_ptr<VaultPersistence> persistence;
};

inline base::WallTime At(std::uint64_t ms) {
  return base::WallTime::FromUnixMillis(static_cast<std::int64_t>(ms));
}

}  // namespace testing_util
}  // namespace cspstartrequest
