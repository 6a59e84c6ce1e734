#include "companion/cspvault/tombstone_collection.h"

#include <algorithm>
#include <vector>

namespace cspvault {

base::Error CollectOwnedTombstones(Store& store, const ManifestPlaintext& manifest,
                                   const std::function<bool(const Purpose&)>& owned,
                                   base::WallTime retentionDeadline, base::WallTime now) {
  if (!manifest.Tombstones) return base::Error();
  std::vector<TombstoneEligibility> batch;
  auto flush = [&]() -> base::Error {
    if (batch.empty()) return base::Error();
    base::Error err = store.CollectGarbage(batch, now);
    batch.clear();
    return err;
  };
  for (const Tombstone& t : *manifest.Tombstones) {
    if (!owned(t.Purpose)) continue;
    RecordID id{};
    if (t.RecordID.size() == id.size()) std::copy(t.RecordID.begin(), t.RecordID.end(), id.begin());
    batch.push_back({id, t.Purpose, retentionDeadline});
    if (batch.size() == kMaxEligibilities)
      if (base::Error err = flush()) return err;
  }
  return flush();
}

}  // namespace cspvault
