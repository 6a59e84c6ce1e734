// The product window's customer state: which identity a run uses (the local
// person's start-up preference), where the persistent identity's state lives,
// the vault passphrase kept in the protected record store, and the session
// identity that exists only for one run.
//
// Files: the preference is one of two exact byte strings in
// "startup-preference.json" of the per-user instance directory, replaced
// through an owner-only staging file and a rename, so a crash at any point
// leaves the old or the new bytes. A damaged preference is never overwritten:
// every read and write fails with ErrCustomerPreference until it is repaired.
//
// The passphrase record: the operating system's sealing of the current user is
// the protected record store of accountnative (the wrapping key in the desktop
// Secret Service, or in an owner-only key file only when
// TELVORA_PROTECTED_STORE_KEY_FILE names one); the passphrase is never kept in
// a plain file. The record belongs to the product realm, so each realm has its
// own passphrase per user. A passphrase is generated only when neither a
// record nor a vault exists.
//
// No function keeps state; the session state is used by one owner at a time,
// except Close, which may be called from several threads (the first call's
// result is every call's result).
#pragma once

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/random.h"

namespace commandbase {
class runningCompanion;
}  // namespace commandbase

namespace accountnative {
class CredentialStore;
}  // namespace accountnative

namespace companiongui {

// The persistent identity's state root or passphrase record cannot be used.
inline const base::FixedError ErrCustomerProtectedStore{
    "Der geschützte lokale Speicher ist nicht verfügbar. Es wurde keine neue Identität angelegt "
    "und "
    "kein Zugriff freigegeben."};
// The session identity cannot be created or removed.
inline const base::FixedError ErrCustomerStore{
    "Der einmalige Companion-Speicher konnte nicht sicher vorbereitet oder beendet werden."};
// The start-up preference cannot be read or written.
inline const base::FixedError ErrCustomerPreference{
    "Die lokale Startauswahl konnte nicht sicher gelesen oder gespeichert werden. Es wurde keine "
    "Rechneridentität gewechselt."};
// A customer connection attempt found no settled account state.
inline const base::FixedError ErrCustomerAccountState{
    "customer Companion account state unavailable"};

inline constexpr std::string_view kStartupPreferenceFile = "startup-preference.json";
inline constexpr std::string_view kStartupPreferenceTempPrefix = ".startup-preference-";
inline constexpr std::string_view kPersistentPreference = "{\"persistent_identity\":true}\n";
inline constexpr std::string_view kSessionPreference = "{\"persistent_identity\":false}\n";
inline constexpr std::size_t kStartupPreferenceBound = 128;
inline constexpr std::string_view kCustomerStateDirectory = ".telvora-companion-state";
inline constexpr std::string_view kSessionStateDirectory = "session-state";
inline constexpr std::string_view kSessionDirectoryPrefix = "session-";
inline constexpr std::string_view kVaultAccountPrefix = "com.telvora.companion.vault.v1::";
inline constexpr std::string_view kCustomerDisplayName = "Telvora Companion";

// The preference in `directory` (created or checked owner-only first): false
// when "startup-preference.json" does not exist, else its value when the file
// is owner-only and holds exactly one of the two contents. Errors:
// ErrCustomerPreference (joined with the cause where there is one).
base::Result<bool> readCustomerStartupPreference(std::string_view directory);

// Replaces the preference with `persistent` after reading the current one
// (whose error is returned, so a damaged file stays as it is): the content
// goes to ".startup-preference-" + 32 hex digits + ".tmp" (created
// exclusively, owner-only, flushed), is renamed over the file and the
// directory is flushed; the staging name is removed in every case.
// Errors: ErrCustomerPreference.
base::Error writeCustomerStartupPreference(std::string_view directory, bool persistent,
                                           base::Random& random = base::SystemRandom());

// The state root of the persistent identity below `packageRoot`: its
// ".telvora-companion-state" (created owner-only) when the root has no
// "data" entry, else the root itself, which must then have no
// ".telvora-companion-state" entry and, with its "data", be owner-only
// directories. The root must be an existing directory, not a link and not
// "/". Errors: ErrCustomerProtectedStore.
base::Result<std::string> customerStateRoot(std::string_view packageRoot);

// The account name of the passphrase record of `realm`:
// "com.telvora.companion.vault.v1::" + hex(SHA-256(realm)).
std::string customerVaultAccountName(std::string_view realm);

// The passphrase record of `realm` in this user's protected record store
// (accountnative::StoreSettingsFromEnvironment). Errors:
// ErrCustomerProtectedStore.
base::Result<std::unique_ptr<accountnative::CredentialStore>> customerVaultRecord(
    std::string_view realm);

// The vault passphrase: the record's 64 lower-case hexadecimal characters;
// when nothing is stored and `vaultExists` is false, a new one from 32 bytes
// of `random`, saved and read back identical. A passphrase is never generated
// for an existing vault. Working copies are wiped. Errors: the store's
// ErrCredentialStoreLocked and ErrCredentialStoreCancelled as they are (the
// window maps them to their own texts); every other failure, a null store or
// random source included, ErrCustomerProtectedStore.
base::Result<base::SecretBytes> customerVaultSecret(accountnative::CredentialStore* store,
                                                    bool vaultExists, base::Random* random);

// The identity of one run: a package in a new owner-only directory
// "session-" + 32 hex digits, opened with a passphrase that exists only in
// memory. Close closes the package and then removes the directory, but only
// when it is still the very directory that was created (same device and
// inode, not a link); removal goes through descriptors and follows no link.
class customerSessionState {
 public:
  customerSessionState() = default;
  customerSessionState(const customerSessionState&) = delete;
  customerSessionState& operator=(const customerSessionState&) = delete;

  // Once; later calls return the first result. A failed package close is
  // ErrCustomerStore joined with it and keeps the directory.
  base::Error Close();
  // Removes the directory with everything in it. Errors: ErrCustomerStore
  // (joined with the removal's failure).
  base::Error removeOwnedRoot();

  std::shared_ptr<commandbase::runningCompanion> running;
  std::string root;
  struct stat created{};
  std::once_flag once;
  base::Error closeErr;
};

// Creates the session identity in `directory` (created or checked
// owner-only) for `realm`. A failed opening removes the new directory.
// Errors: ErrCustomerStore, joined with the underlying errors.
base::Result<std::unique_ptr<customerSessionState>> newCustomerSessionState(
    std::string_view directory, std::string_view realm, std::string_view securityRelay,
    base::Random* random);

}  // namespace companiongui
