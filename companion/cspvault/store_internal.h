// The store's state and the helpers its files share (not a public header).
//
// Locks, in the order they are taken:
//   commitMu  serialises commits, garbage collection, the file clean-up and
//             Close. Whoever holds it may read every field without mu, since
//             every change needs it.
//   mu        writer-preferring shared lock over the state readers see: reads
//             hold it shared; the install step of a commit or collection, the
//             blocking of the store and Close hold it exclusive, briefly.
//   processMu guards processScopes; taken only inside mu.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "companion/cspvault/store.h"

namespace cspvault {

using ClassKey = std::pair<std::string, std::uint64_t>;  // purpose, schema version
using SharedRecord = std::shared_ptr<const LoadedRecord>;

// One transaction generation: built whole by open, a commit or a collection,
// never changed once installed. Records are shared between views; a record's
// plaintext is wiped when its last view lets go.
struct VaultView {
  ManifestPlaintext manifest;
  Digest32 manifestDigest{};
  Digest32 headDigest{};
  std::map<RecordID, SharedRecord> records;
  std::map<ClassKey, std::vector<RecordID>> recordClasses;
};

struct StoreState {
  mutable std::mutex commitMu;
  mutable base::WriterPreferringMutex mu;
  mutable std::mutex processMu;

  // processMu
  mutable std::optional<std::map<std::string, std::shared_ptr<ProcessScopeValue>, std::less<>>>
      processScopes;

  // Fixed from create or open on.
  std::string root;
  std::shared_ptr<vaultRootIO> rootIO;
  cspvault::Header header;
  base::WallClock* wallClock = nullptr;
  base::ContinuousClock* monotonicNow = nullptr;
  base::Random* random = nullptr;

  // Changed under commitMu and mu (exclusive).
  base::Bytes headerBytes;
  Keys keys;
  std::shared_ptr<const VaultView> view;
  bool commitBlocked = false;
  std::unique_ptr<RootLock> lock;

  bool closed() const { return !keys.present() || !lock; }
};

// Index of records by class.
std::map<ClassKey, std::vector<RecordID>> buildRecordClasses(
    const std::map<RecordID, SharedRecord>& records);

// The file clean-up: flushes "heads" (so the current head is durable before
// anything it superseded goes), removes every file in "records" and
// "manifests" that `view` does not reference (the header check record is
// always kept; of the manifests only `keepManifest`), staging files included,
// and the staging files in "heads". Stops at the first error. The caller holds
// commitMu, or has the store to itself.
base::Error removeUnreferencedFilesLocked(const StoreState& s, const VaultView& view,
                                          std::string_view keepManifest);

// What an unfinished create left in a root: the header (when it was
// published) and the files listed, all of them create leftovers.
struct IncompleteCreate {
  bool header = false;
  std::vector<std::pair<std::string, std::string>> files;  // directory, name
};

// Recognises a root that an unfinished create left: no head, and nothing but
// what a create writes before its head (the header, the header check record of
// that header's package, a manifest of generation 1, staging files in the
// three directories). Nothing when the root holds a head, anything a finished
// vault could hold, or cannot be read. Staging files in the root itself (the
// header's, killed before its rename) are listed with the leftovers. The
// caller holds the root lock.
std::optional<IncompleteCreate> findIncompleteCreateLocked(vaultRootIO& io);

// Removes exactly the files `leftovers` lists, the header last, so that an
// interrupted removal is recognised again. Stops at the first error.
base::Error removeIncompleteCreateLocked(vaultRootIO& io, const IncompleteCreate& leftovers);

// "portable vault publication outcome unknown: <cause's text>": matches
// ErrPublicationOutcomeUnknown, shows the cause's text only.
base::Error publicationOutcomeUnknown(const base::Error& cause);

// An error that shows `fixed`'s text, matches `fixed` and keeps `cause`
// matchable too.
base::Error FixedWithCause(const base::Error& fixed, const base::Error& cause);

// Unix milliseconds of a non-zero time, 0 before 1970.
std::uint64_t millisecondTimestamp(base::WallTime t);

RecordID ToRecordID(base::ByteView v);
bool AllZero(const RecordID& id);

// Re-entrancy guard: marks this thread as running a caller's callback for `s`
// while it lives.
class CallbackScope {
 public:
  explicit CallbackScope(const StoreState* s);
  ~CallbackScope();
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;
};

// True when this thread is inside a callback that `s` runs.
bool InCallback(const StoreState* s);

}  // namespace cspvault
