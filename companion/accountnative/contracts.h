// The two storage contracts of the account code: one account's credential bytes
// and the installation record. The protected record store (protected_store.h)
// implements both; tests and other platforms may supply their own.
#pragma once

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"

namespace accountnative {

// Storage of one account's credential bytes, treated as opaque (1 to 131072
// bytes). Errors are the fixed values of errors.h: ErrNoCredentialsStored (Load
// with nothing stored), ErrAuthenticationRejected (Save of an empty or oversized
// credential) and the four ErrCredentialStore* values, which all match
// ErrServiceUnavailable.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Removes the stored credentials; nothing stored counts as removed.
  virtual base::Error Delete() = 0;
  // The stored credentials.
  virtual base::Result<base::SecretBytes> Load() = 0;
  // Stores `credential`, replacing what was stored.
  virtual base::Error Save(base::ByteView credential) = 0;
};

// Storage of the 72-byte installation record (installation.h). The record is
// written once and never replaced or deleted.
class InstallationProvider {
 public:
  virtual ~InstallationProvider() = default;
  // Stores `record` unless a record exists: true when this call stored it,
  // false when an existing record was kept. Errors: ErrInstallationUnavailable
  // (also for an ended context or an invalid record).
  virtual base::Result<bool> CreateIfAbsent(const base::Context& ctx, base::ByteView record) = 0;
  // The stored record. Errors: ErrInstallationAbsent, ErrInstallationCorrupt,
  // ErrInstallationUnavailable (also for an ended context).
  virtual base::Result<base::SecretBytes> Load(const base::Context& ctx) = 0;
};

}  // namespace accountnative
