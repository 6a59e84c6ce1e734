// The protected record store: small secrets of the current user kept outside
// the vault, one sealed file per record, in a private directory of the user's
// data folder. It holds the signed-in account's credentials (one record per
// account key), the installation key record, and, through the same credential
// store, the customer product window's vault secret.
//
// Where the store lives: "TelvoraProtectedStore-v1" directly inside the user's
// data folder (platform::DataHome: $XDG_DATA_HOME when absolute, else
// ~/.local/share, trailing "/" removed; missing folders of that path are made
// 0700 as the base-directory specification asks). The folder must be an
// absolute, already clean path (no "." or ".." element, no doubled "/"); any
// other is refused, not cleaned. Every directory on the way is opened element
// by element without following a link, the store directory must be
// owner-only (owner, mode 0700, no POSIX ACL) on a local disk file system
// (platform::LocalDiskFileSystem), and every later step works relative to its
// descriptor.
//
// Files in the store directory:
//   <record name>.sealed    one record: the sealed blob, 1 to 135168 bytes;
//   pending-<32 hex>.sealed a publication in progress, renamed onto the
//                           record; never read;
//   store.lock              byte-range locks: publications hold byte 0 shared
//                           (a sweep of stale pending files holds it
//                           exclusive), wrapping key creation holds byte 1.
//
// Record names: exactly "installation-ed25519-v1", or "account-v1-" followed by
// exactly 64 characters from "0123456789abcdef". Every operation refuses every
// other name with ErrStoreUnavailable.
//
// Sealing: each record is sealed with ChaCha20-Poly1305 under the user's
// wrapping key (platform/sealing.h: the desktop Secret Service, or an owner-only
// key file where StoreSettings names one). The associated data is the sealing
// label "com.telvora.dpapi.current-user.v1", one zero byte and the record's
// name, so a blob opens only for the same user's key and under its own name. A
// sealed blob is the byte 0x01, a 12-byte random nonce and the ciphertext with
// its 16-byte tag. There is no unsealed form and no built-in key.
//
// Words used on Linux: this store stands in for the system's current-user data
// protection on Windows. Its error values keep their identity; their texts
// leave out "Windows" ("protected store unavailable" and so on), and records
// end in ".sealed", not in the name of the Windows facility. The check that the
// calling thread is not impersonating another user becomes: the real,
// effective and file-system user ids agree.
//
// Concurrency: no state in memory beyond the settings; the file system settles
// concurrent writers, in this process or another. Pending names are random and
// created exclusively; a publication without replace is first-writer-wins
// through renameat2(RENAME_NOREPLACE) and the loser reports the winner's record
// as kept; a publication with replace is last-writer-wins.
//
// What survives: a record is replaced only by the atomic rename of a complete,
// fsynced pending file, followed by an fsync of the directory. A failed
// publication never changes the record; its pending file is removed at once
// when possible, and pending files left by a crash are removed by the next
// publication that finds no other publication in progress.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "companion/accountnative/contracts.h"

namespace accountnative {

inline constexpr std::string_view kStoreDirectoryName = "TelvoraProtectedStore-v1";
inline constexpr std::string_view kRecordSuffix = ".sealed";
inline constexpr std::string_view kInstallationRecordName = "installation-ed25519-v1";
inline constexpr std::string_view kAccountRecordPrefix = "account-v1-";
inline constexpr std::string_view kSealingLabel = "com.telvora.dpapi.current-user.v1";
inline constexpr std::size_t kMaxSealedSize = 135168;
inline constexpr std::size_t kMaxCredentialSize = 131072;

// The store cannot be used for this request: a malformed record name or size,
// a store directory that is not owner-only, a link, a foreign identity, a
// failed system call, a blob that does not open.
inline const base::FixedError ErrStoreUnavailable{"protected store unavailable"};
// The wrapping key's keeper is locked (the store never prompts to unlock it).
inline const base::FixedError ErrStoreLocked{"protected store locked"};
inline const base::FixedError ErrStoreDeadline{"protected store deadline"};
inline const base::FixedError ErrStoreCancelled{"protected store cancelled"};
// No store directory, or no such record.
inline const base::FixedError ErrRecordAbsent{"protected record absent"};
// The record file holds 0 or more than 135168 bytes.
inline const base::FixedError ErrRecordCorrupt{"protected record corrupt"};

// True for the two forms of record name above.
bool ValidRecordName(std::string_view name);

// The record operations, in the store's slot order. Sealed blobs and
// plaintexts are returned as SecretBytes, so every working copy is wiped.
class ProtectedRecordIO {
 public:
  virtual ~ProtectedRecordIO() = default;

  // Removes an account record ("account-v1-..."); an absent record or store
  // directory counts as removed. The installation record cannot be deleted.
  // Errors: ErrStoreUnavailable.
  virtual base::Error DeleteAccount(std::string_view name) = 0;

  // Seals `plaintext` (1 to 135168 bytes) for the record `name`, creating the
  // user's wrapping key when there is none yet (under the store's key lock,
  // so that also makes the store directory). The result is at most 135168
  // bytes. Errors: ErrStoreUnavailable, ErrStoreLocked, ErrStoreDeadline,
  // ErrStoreCancelled.
  virtual base::Result<base::SecretBytes> Protect(const base::Context& ctx, std::string_view name,
                                                  base::ByteView plaintext) = 0;

  // Publishes `sealed` (1 to 135168 bytes) as the record `name`, making the
  // store directory when needed. Returns whether this call's blob is now the
  // record. Without `replace` an existing record is kept and the result is
  // false. An unreadable existing record (ErrRecordCorrupt, ...) blocks the
  // publication. The installation record is never replaced.
  // Errors: ErrStoreUnavailable, ErrRecordCorrupt.
  virtual base::Result<bool> Publish(std::string_view name, base::ByteView sealed,
                                     bool replace) = 0;

  // The sealed blob of the record `name`; creates nothing.
  // Errors: ErrRecordAbsent, ErrRecordCorrupt, ErrStoreUnavailable (also for a
  // link, a second hard link or a record that is not owner-only).
  virtual base::Result<base::SecretBytes> Read(std::string_view name) = 0;

  // Opens a blob sealed for the record `name`. A blob sealed for another name,
  // another user's key or altered in any byte does not open.
  // Errors: as Protect.
  virtual base::Result<base::SecretBytes> Unprotect(const base::Context& ctx, std::string_view name,
                                                    base::ByteView sealed) = 0;
};

struct StoreSettings {
  // The data folder holding the store directory; empty means the user's data
  // folder (platform::DataHome).
  std::string dataFolder;
  // An absolute path of an owner-only key file, inside an existing owner-only
  // directory, to keep the wrapping key in. Empty means the desktop Secret
  // Service. Only an explicit setting selects a key file.
  std::string keyFile;
};

// The environment variable that names a key file for StoreSettingsFromEnvironment.
inline constexpr const char* kKeyFileVariable = "TELVORA_PROTECTED_STORE_KEY_FILE";

// The settings of this process: the user's data folder, and the key file named
// by TELVORA_PROTECTED_STORE_KEY_FILE when that variable is set and not empty.
StoreSettings StoreSettingsFromEnvironment();

// The record operations over the store that `settings` describe. `random` (for
// nonces, pending names and a new wrapping key) must outlive the result.
std::shared_ptr<ProtectedRecordIO> NewProtectedRecords(StoreSettings settings,
                                                       base::Random& random = base::SystemRandom());

// The credential store of the record "account-v1-" + CredentialAccount(key)
// over `io`. Errors: CredentialAccount's ErrAuthenticationRejected;
// ErrCredentialStoreUnavailable when `io` is null.
base::Result<std::unique_ptr<CredentialStore>> CredentialStoreFor(
    std::string_view accountKey, std::shared_ptr<ProtectedRecordIO> io);

// The installation provider of the record "installation-ed25519-v1" over `io`
// (a null `io` makes every call fail with ErrInstallationUnavailable).
std::unique_ptr<InstallationProvider> NewInstallationProvider(
    std::shared_ptr<ProtectedRecordIO> io);

// The signed-in account's credential store: CredentialStoreFor the key over
// the store of StoreSettingsFromEnvironment().
base::Result<std::unique_ptr<CredentialStore>> NewSystemAccountCredentialStore(
    std::string_view accountKey);

}  // namespace accountnative
