// The signed-in account's credential record and the store that keeps it.
//
// storedCredentials is the record: the tokens of one sign-in, its DPoP key
// and the refresh fence. Its stored form is one compact JSON object with
// exactly eleven members in a fixed order (encodeStoredCredentials), at most
// 131072 bytes, read back strictly (decodeStoredCredentials).
//
// loginPersistenceStore sits between the account client and the protected
// record store (accountnative). It decides whether a sign-in is remembered
// (every write also goes to the protected record) or kept in memory only, opens
// the protected store lazily in session-start mode, and notices changes made
// while it waited on the protected store:
//
//   session-start: clean, empty, not remembering, no protected store yet
//     beginProtectedChange -> PrepareForLogin (opens it) -> Delete (memory)
//     -> setRemember(true) -> Save (protected write and memory copy)
//   remembering (any other store given to the client): every Load, Save and
//     Delete goes to the protected store.
//
// Lock rules: `mu_` guards the state and is never held while the protected
// store or the factory runs; the generation is noted before and compared
// after, and a move means ErrContextChanged. `factoryMu_` is taken before `mu_`
// and makes opening the protected store single-file.
//
// On Linux the protection boundary is the operating-system user: the record
// (tokens and the DPoP private key) exists only sealed in the protected record
// store, never as a plain file, and every memory copy is wiped when replaced.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/accountnative/contracts.h"
#include "companion/accountnative/errors.h"
#include "companion/accountsignin/dpop.h"
#include "companion/accountsignin/errors.h"

namespace accountsignin {

using accountnative::CredentialStore;
using accountnative::ErrNoCredentialsStored;

inline constexpr std::size_t kMaxCredentialRecord = 131072;
inline constexpr std::size_t kMaxRecordToken = 16384;
inline constexpr std::size_t kMaxLoginNonce = 128;

// "Telvora account renewal uncertain; sign in again".
inline const base::FixedError ErrRenewalUncertain{
    "Telvora account renewal uncertain; sign in again"};

// Overwrites a text's whole buffer (an older, longer text may sit beyond its
// size) and empties it.
void wipeText(std::string& s);

struct storedCredentials {
  std::int64_t Version = 0;
  std::string Issuer;
  std::string ClientID;
  std::string Subject;
  base::SecretBytes Key;  // PKCS#8 DER of the DPoP key
  std::string Access;
  std::string Refresh;
  std::string ID;
  std::string LoginNonce;
  std::int64_t Expires = 0;
  bool RefreshPending = false;
  // In memory only.
  DPoPKey key;
  bool persistencePending = false;

  storedCredentials() = default;
  storedCredentials(storedCredentials&&) = default;
  storedCredentials& operator=(storedCredentials&&) = default;
  ~storedCredentials();  // overwrites the token texts
  // A copy with its own key bytes.
  storedCredentials Clone() const;
};
void PrintTo(const storedCredentials&, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const storedCredentials&);

// The JSON form (members in field order). ErrAuthenticationRejected when it
// would exceed 131072 bytes.
base::Result<base::SecretBytes> encodeStoredCredentials(const storedCredentials& record);
// Reads the JSON form strictly: exactly the eleven members, none null, at most
// 131072 bytes. Only the form is checked here (checkStoredCredentials checks
// the values). Every refusal is ErrAuthenticationRejected.
base::Result<storedCredentials> decodeStoredCredentials(base::ByteView data);
// The values a restore accepts for `issuer` and `clientID`: version 1, the
// profile's issuer and client id, a lower-case UUID subject, tokens of
// printable ASCII within their bounds, an expiry after the epoch.
// ErrAuthenticationRejected otherwise. The refresh fence is not checked here.
base::Error checkStoredCredentials(const storedCredentials& record, std::string_view issuer,
                                   std::string_view clientID);
// A lower-case UUID: 36 characters, "-" at 8, 13, 18 and 23, else 0-9 or a-f.
bool lowerCaseUUID(std::string_view text);

// A failed platform deletion of the credential record. Its text is "system
// credential store delete failed (OSStatus <status>)"; it wraps `cause`.
struct credentialDeleteStatus : base::ErrorDetail {
  credentialDeleteStatus(std::int32_t s, base::Error c) : status(s), cause(std::move(c)) {}
  std::string Message() const override;
  std::int32_t status;
  base::Error cause;
};
base::Error newCredentialDeleteStatus(std::int32_t status, const base::Error& cause);
// (status, true) when `err` or anything it wraps is a credentialDeleteStatus.
std::pair<std::int32_t, bool> CredentialStoreDeleteStatus(const base::Error& err);

// A store that wants to be readied before a remembered sign-in.
class loginCredentialStorePreparer {
 public:
  virtual ~loginCredentialStorePreparer() = default;
  virtual base::Error PrepareForLogin(const base::Context& ctx) = 0;
};

using CredentialStoreFactory = std::function<base::Result<std::shared_ptr<CredentialStore>>()>;

class loginPersistenceStore : public CredentialStore, public loginCredentialStorePreparer {
 public:
  // Session-start mode: clean and empty, not remembering; `factory` opens the
  // protected store on first need.
  static std::shared_ptr<loginPersistenceStore> sessionStart(CredentialStoreFactory factory);
  // Remembering mode over `protectedStore`.
  static std::shared_ptr<loginPersistenceStore> remembering(
      std::shared_ptr<CredentialStore> protectedStore);

  base::Error Delete() override;
  base::Result<base::SecretBytes> Load() override;
  base::Error Save(base::ByteView credential) override;
  base::Error PrepareForLogin(const base::Context& ctx) override;

  // For the account client.
  void setRemember(bool v);
  base::Error logout();
  void beginProtectedChange();
  base::Result<base::SecretBytes> loadSaved(const base::Context& ctx,
                                            const std::function<base::Error()>& check);
  void finishSavedRestore(base::ByteView bytes, bool remember);
  base::Result<std::shared_ptr<CredentialStore>> protectedFor(const base::Context& ctx);
  void close();

  bool inSessionStart() const { return sessionStart_; }

 private:
  loginPersistenceStore() = default;
  void resetValueLocked();
  void replaceValueLocked(base::ByteView bytes);

  mutable std::mutex mu_;
  std::shared_ptr<CredentialStore> protected_;  // guarded by mu_
  bool remember_ = false;                       // guarded by mu_
  std::uint64_t generation_ = 0;                // guarded by mu_
  bool clean_ = false;                          // guarded by mu_
  base::SecretBytes value_;                     // guarded by mu_
  bool sessionStart_ = false;                   // fixed
  bool closed_ = false;                         // guarded by mu_
  CredentialStoreFactory factory_;              // fixed
  std::mutex factoryMu_;
};

}  // namespace accountsignin
