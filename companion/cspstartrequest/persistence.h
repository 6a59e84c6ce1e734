// What the broker stores through, and the admission owner table shared by
// every persistence over one open vault.
//
// Persistence: Create stores a new operation and takes one of its owner's
// prompt slots in the same atomic step; CompareAndSwap replaces a stored
// record at an expected version and gives the slot back on the first move
// into a terminal state; LoadAll returns every stored record. The two errors
// the broker reacts to, ErrCASConflict and ErrQuotaExceeded, are recognised
// by identity (also when wrapped); every other error is a storage failure.
//
// AdmissionOwners: one per open vault and process (a vault process scope).
// It holds the admission leases that brokers adopted for operations not
// settled yet, and serialises the commits of every broker on the vault so
// that the lease table changes together with the stored state. Leases taken
// out of it are handed back to the caller, which releases them only after it
// has let go of every lock (a lease's Release may call back into the broker).
//
// Lock order: broker, this table, the persistence's own lock, the vault.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspstartrequest/records.h"
#include "companion/cspvault/store.h"

namespace cspstartrequest {

inline const base::FixedError ErrCASConflict{"start request CAS conflict"};
inline const base::FixedError ErrQuotaExceeded{"START_PROMPT_QUOTA_EXCEEDED"};
inline const base::FixedError ErrAdmissionTaken{"start request admission already held"};
inline const base::FixedError ErrAdmissionLoad{"start request admission load rejected"};

// An operation admission lease. Release takes effect once; later calls do
// nothing.
class OperationAdmission {
 public:
  virtual ~OperationAdmission() = default;
  virtual void Release() = 0;
};
using AdmissionLease = std::shared_ptr<OperationAdmission>;

// Releases each lease (none may be null); for callers that let go of their
// locks first.
void ReleaseAll(std::vector<AdmissionLease>& leases);

class AdmissionOwners final : public cspvault::ProcessScopeValue,
                              public cspvault::ProcessScopeCloser {
 public:
  using Step = std::function<base::Error()>;
  using LoadStep = std::function<base::Result<std::vector<Record>>()>;

  // Under the table lock: fails with ErrAdmissionTaken when a lease is held
  // for `id` (the step does not run); otherwise runs `commit`, and on success
  // keeps `lease` under `id`. True when a lease was adopted.
  base::Result<bool> create(const OperationID& id, AdmissionLease lease, const Step& commit);
  // Under the table lock: runs `commit`; on success and with `terminal`, takes
  // the lease of `id` out (null when there is none).
  base::Result<AdmissionLease> compareAndSwap(const OperationID& id, bool terminal,
                                              const Step& commit);
  // The lease of `id`, taken out, when `state` is terminal; else null.
  AdmissionLease takeTerminal(std::string_view state, const OperationID& id);
  // Runs `load` under the table lock, so it never sees a commit half done.
  // ErrAdmissionLoad without a step.
  base::Result<std::vector<Record>> loadAll(const LoadStep& load);

  // Empties the table and releases every lease it held, after unlocking.
  void CloseProcessScope() override;

 private:
  std::mutex mu_;
  std::map<OperationID, AdmissionLease> leases_;
};

class Persistence {
 public:
  virtual ~Persistence() = default;
  virtual base::Error CompareAndSwap(std::uint64_t expectedVersion, const Record& next,
                                     base::WallTime now) = 0;
  virtual base::Error Create(const Record& record, int limit, base::WallTime now) = 0;
  virtual base::Result<std::vector<Record>> LoadAll() = 0;
  virtual std::shared_ptr<AdmissionOwners> admissionOwners() = 0;
  // True when every record LoadAll returns was checked with validateRecord
  // against the bytes it was stored as, so callers need not check it again.
  virtual bool loadsValidated() const { return false; }
  // Drops what no caller can ask for any more (see VaultPersistence);
  // returns the identifiers of the operations dropped. The default keeps all.
  virtual base::Result<std::vector<OperationID>> pruneSettled(base::WallTime now) {
    return std::vector<OperationID>{};
  }
  // The operations that Create dropped to make room since the last call, so
  // the caller's cache can let them go too. The default drops none.
  virtual std::vector<OperationID> takePruned() { return {}; }
};

}  // namespace cspstartrequest
