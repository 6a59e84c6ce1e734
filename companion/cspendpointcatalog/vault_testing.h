// For this package's tests only: a vault in a scratch folder (or in memory),
// stream identities, the stream fixture, and a peer that reaches the
// retirement commit alone.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "companion/cspendpointcatalog/mobile_detach.h"
#include "companion/cspendpointcatalog/vault.h"
#include "companion/cspendpointcatalog/vault_errors.h"
#include "companion/cspendpointcatalog/vault_records.h"
#include "companion/cspendpointcatalog/vault_seed_testing.h"
#include "companion/cspvault/memory_root_testing.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/must.h"

namespace cspendpointcatalog {

class VaultStreamTestPeer {
 public:
  // The retirement commit without its tombstone collection.
  static base::Error RetireCommitOnly(VaultStream& s, base::WallTime deadline, base::WallTime now,
                                      bool strict) {
    std::lock_guard lock(s.mu_);
    return s.retireCommitLocked(deadline, now, strict);
  }
  static base::Error RetireUnstrict(VaultStream& s, base::WallTime now) {
    return s.retire(now, now, false);
  }
  // The catalog writes of one "mobile" change over a graph the test built.
  static base::Result<mobileCatalogWriteSet> PrepareMobileCatalogEvent(VaultStream& s,
                                                                       const vaultGraph& graph,
                                                                       std::string_view state,
                                                                       std::string_view reason,
                                                                       base::WallTime now) {
    std::lock_guard lock(s.mu_);
    return s.prepareMobileCatalogEvent(graph, state, reason, now);
  }
};

namespace testing_util {

inline constexpr std::string_view kPassphrase = "correct horse battery staple";
inline constexpr std::int64_t kT0 = 1700000000000;

inline base::WallTime At(std::int64_t ms) { return base::WallTime::FromUnixMillis(ms); }

inline AttachmentID Attachment(std::uint8_t b) {
  AttachmentID a{};
  a.fill(b);
  return a;
}
inline BootGeneration Boot(std::uint8_t b) {
  BootGeneration g{};
  g.fill(b);
  return g;
}

inline base::Result<cspvault::Store> CreateVault(const std::string& root,
                                                 std::shared_ptr<cspvault::MemoryRootIO> io) {
  if (io) return cspvault::createWithRootIO(root, io, kPassphrase, At(kT0), {});
  return cspvault::Store::Create(root, kPassphrase, At(kT0), {});
}
inline base::Result<cspvault::Store> OpenVault(const std::string& root,
                                               std::shared_ptr<cspvault::MemoryRootIO> io) {
  if (io) return cspvault::openWithRootIO(root, io, kPassphrase, {});
  return cspvault::Store::Open(root, kPassphrase, {});
}

// Puts one raw record (any purpose and schema) over whatever is there.
inline base::Error PutRaw(cspvault::Store store, const cspvault::RecordID& id,
                          std::string_view purpose, std::uint64_t schema, base::ByteView bytes) {
  cspvault::Transaction tx;
  tx.Puts.push_back(
      cspvault::Put{id, cspvault::Purpose(purpose), schema, base::SecretBytes(bytes)});
  return store.Commit(tx);
}

// A fixture with a fresh in-memory vault and one stream of attachment 0xA1 in
// boot 0xB1 opened at kT0.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = CreateVault(root, io);
    ASSERT_TRUE(created) << created.error();
    store = *created;
    auto s = NewVaultStream(store, attachment, boot, At(kT0));
    ASSERT_TRUE(s) << s.error();
    stream = std::move(*s);
  }
  void TearDown() override {
    stream.reset();
    (void)store.Close();
  }

  vaultGraph Graph() { return TESTKIT_MUST(loadGraph(store, attachment, boot)); }
  std::uint64_t Generation() const { return store.Manifest().TransactionGeneration; }

  std::shared_ptr<cspvault::MemoryRootIO> io = std::make_shared<cspvault::MemoryRootIO>();
  std::string root = "/memory/vault";
  cspvault::Store store;
  AttachmentID attachment = Attachment(0xA1);
  BootGeneration boot = Boot(0xB1);
  std::unique_ptr<VaultStream> stream;
};

}  // namespace testing_util
}  // namespace cspendpointcatalog
