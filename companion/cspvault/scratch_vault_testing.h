// A test fixture over one real vault (tests and benchmarks of the packages
// that keep records in it): in a scratch directory, or in memory where a
// fixture sets `memoryRoot` in its constructor (for tests of thousands of
// commits), with a manual wall clock, and raw writes that bypass any owner.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/testing/manual_clock.h"
#include "companion/cspvault/memory_root_testing.h"
#include "companion/cspvault/store.h"
#include "companion/internal/platform/scratch_dir.h"

namespace cspvault {

class ScratchVaultTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kVaultPassphrase = "correct horse battery staple";

  void TearDown() override { (void)store.Close(); }

  StoreOptions Options() { return {.wallClock = &wall}; }

  // Creates a new vault at `root`.
  void CreateStore() {
    const base::WallTime createdAt = base::WallTime::FromUnixMillis(1700000000000);
    auto created =
        memoryRoot ? createWithRootIO(root, memoryRoot, kVaultPassphrase, createdAt, {}, Options())
                   : Store::Create(root, kVaultPassphrase, createdAt, {}, Options());
    ASSERT_TRUE(created) << created.error();
    store = *created;
  }

  // Closes the vault and opens it again (any owner over it is the caller's to
  // replace).
  void ReopenStore() {
    ASSERT_FALSE(store.Close());
    auto opened = memoryRoot ? openWithRootIO(root, memoryRoot, kVaultPassphrase, {}, Options())
                             : Store::Open(root, kVaultPassphrase, {}, Options());
    ASSERT_TRUE(opened) << opened.error();
    store = *opened;
  }

  // Writes behind the owners' back.
  base::Error RawPut(const RecordID& id, std::string_view purpose, std::uint64_t schema,
                     base::ByteView plaintext) {
    Transaction tx;
    tx.Puts.push_back({id, Purpose(purpose), schema, base::SecretBytes(plaintext)});
    return store.Commit(tx);
  }
  // How many records are live.
  std::size_t Live() const {
    auto m = store.Manifest();
    return m.Entries ? m.Entries->size() : 0;
  }

  std::shared_ptr<MemoryRootIO> memoryRoot;
  platform::ScratchDir scratch;
  std::string root = scratch / "vault";
  base::ManualWallClock wall{base::WallTime::FromUnixMillis(1750000000000)};
  Store store;
};

}  // namespace cspvault
