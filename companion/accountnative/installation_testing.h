// Test helpers for the installation identity: an in-memory provider whose
// hooks let a test change the record between steps. Only tests include this.
#pragma once

#include <functional>
#include <optional>

#include "base/bytes.h"
#include "base/ed25519.h"
#include "companion/accountnative/contracts.h"
#include "companion/accountnative/errors.h"
#include "companion/accountnative/installation.h"
#include "testkit/error_assert.h"

namespace accountnative::testing_util {

// The valid record of a 32-byte seed.
inline base::Bytes RecordFromSeed(base::ByteView seed) {
  auto pair = ASSERT_VALUE(base::crypto::Ed25519FromSeed(seed));
  return base::Concat({base::ByteView(kInstallationMagic), pair.privateKey.view()});
}

// The provider; `loads` counts every Load, `beforeLoad` runs before it.
class FakeProvider : public InstallationProvider {
 public:
  std::optional<base::Bytes> stored;
  base::Error loadError;
  int loads = 0;
  int creates = 0;
  std::function<void(int load)> beforeLoad;
  std::function<void()> beforeCreate;

  base::Result<bool> CreateIfAbsent(const base::Context&, base::ByteView record) override {
    ++creates;
    if (beforeCreate) beforeCreate();
    if (stored) return false;
    stored = base::ToBytes(record);
    return true;
  }
  base::Result<base::SecretBytes> Load(const base::Context&) override {
    ++loads;
    if (beforeLoad) beforeLoad(loads);
    if (loadError) return base::Fail(loadError);
    if (!stored) return base::Fail(ErrInstallationAbsent);
    return base::SecretBytes(*stored);
  }
};

}  // namespace accountnative::testing_util
