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
#include "companion/cspvault/scratch_vault_testing.h"
#include "companion/cspvault/store.h"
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

class VaultTest : public cspvault::ScratchVaultTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CreateStore());
    auto p = NewVaultPersistence(store);
    ASSERT_TRUE(p) << p.error();
    persistence = std::move(*p);
  }

  // Closes the vault and opens it again with a new persistence.
  void Reopen() {
    persistence.reset();
    ASSERT_NO_FATAL_FAILURE(ReopenStore());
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

  int vaults = 0;
  std::unique_ptr<VaultPersistence> persistence;
};

inline base::WallTime At(std::uint64_t ms) {
  return base::WallTime::FromUnixMillis(static_cast<std::int64_t>(ms));
}

}  // namespace testing_util
}  // namespace cspstartrequest
