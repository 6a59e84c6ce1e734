// Access to VaultPersistence's internals for tests and benchmarks only; no
// production code includes this header.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "companion/cspvault/store_types.h"

namespace cspsupervisor {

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

  // The give-back of an attachment's journal records, which no production
  // caller may reach yet (vault_persistence.h, Capacity).
  static base::Result<std::size_t> DeleteAttachmentOperations(VaultPersistence& p,
                                                              const AttachmentID& attachment,
                                                              base::WallTime now) {
    return p.deleteAttachmentOperations(attachment, now);
  }
};

}  // namespace cspsupervisor
