// The companion identity of a portable package: one Ed25519 key pair and the
// public identity Binding that names it, created once and kept in the vault
// record "companion_identity" (schema 1, generation always 1), and the
// registration that makes a Registry confirm that same binding.
//
//   auto binding = EnsureCompanionIdentity(vault, lock.get(), realm, PublicID(), name);
//   auto material = localCompanionIdentityMaterial(vault, lock.get());
//   ... sign with material->PrivateKey ...   // wiped when material goes
//   auto confirmed = EnsureCompanionRegistered(ctx, vault, lock.get(), &registry);
//
// The record: id SHA-256 of the 46-byte label kCompanionIdentityRecordLabel
// alone; plaintext the deterministic CBOR map {1 Domain, 2 Binding (the
// binding's own encoding, carried as a byte string), 3 PrivateKey (64 bytes,
// seed ‖ public key), 4 CreatedAtMS}. Every read checks the metadata, decodes
// exactly and requires a valid "companion" binding registered at CreatedAtMS
// whose key is the private key's public half (constant time). The record is
// never rewritten, rotated or deleted.
//
// Secrets: every key handed out is the caller's own copy in wiping storage;
// each internal copy of the key and of the encoded record is wiped on every
// way out.
//
// Concurrency: creation and both material reads run under the package's
// authority lock (`authority`, which producer registration and connection
// issuance also take around their use of the key); they take it themselves.
// decodeLocalCompanionIdentity takes no lock: callers that read the record
// themselves hold it. The registration takes the lock only for its material
// read, never across a registry call. Errors are plain texts; every failure
// leaves the vault unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "base/wall_time.h"
#include "companion/cspcompanionrecords/companion_identity_material.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspidentity/identity_text.h"
#include "companion/cspidentity/ownership.h"
#include "companion/cspidentity/public_id.h"
#include "companion/cspvault/store.h"
#include "companion/cspwire/cbor.h"

namespace cspcompanionrecords {

inline constexpr std::string_view kCompanionIdentityRecordLabel =
    "QS Companion portable local identity record v1";
inline constexpr std::string_view kCompanionIdentityDomain =
    "QS Companion portable local identity v1";
inline constexpr std::string_view kCompanionIdentityPurpose = "companion_identity";
inline constexpr std::uint64_t kCompanionIdentitySchema = 1;
inline constexpr std::uint64_t kCompanionIdentityGeneration = 1;
inline constexpr std::string_view kRegistryActionLookup = "lookup";
inline constexpr std::string_view kRegistryActionRegister = "register";

inline const base::FixedError ErrCompanionIdentityVault{
    "portable Companion identity Vault unavailable"};
inline const base::FixedError ErrCompanionIdentityUnavailable{
    "portable Companion identity unavailable"};
inline const base::FixedError ErrCompanionIdentityNotInitialized{
    "portable Companion identity is not initialized"};
inline const base::FixedError ErrCompanionIdentityExpectation{
    "portable Companion identity expectation rejected"};
inline const base::FixedError ErrCompanionIdentityConfiguration{
    "new portable Companion identity configuration rejected"};
inline const base::FixedError ErrCompanionIdentityClock{
    "portable Companion identity clock rejected"};
inline const base::FixedError ErrCompanionPublicID{"portable Companion public ID rejected"};
inline const base::FixedError ErrCompanionIdentityMetadata{
    "portable Companion identity metadata rejected"};
inline const base::FixedError ErrCompanionIdentityRecord{
    "portable Companion identity record rejected"};
inline const base::FixedError ErrCompanionIdentityKeyBinding{
    "portable Companion identity key binding rejected"};
inline const base::FixedError ErrCompanionRegistrationConfiguration{
    "public Companion registration configuration rejected"};
inline const base::FixedError ErrCompanionIdentitySubstitution{
    "public Companion identity substitution rejected"};
inline const base::FixedError ErrCompanionRegistrationUnavailable{
    "public Companion registration unavailable"};
inline const base::FixedError ErrCompanionOwnershipProof{
    "public Companion ownership proof rejected"};
inline const base::FixedError ErrCompanionRegistration{"public Companion registration rejected"};

// The stored plaintext. Holds the private key: wipe it (wipeLocalCompanionIdentity).
struct localCompanionIdentityRecord {
  std::string Domain;
  base::NullableBytes Binding;     // deterministic CBOR of the cspidentity::Binding
  base::NullableBytes PrivateKey;  // 64 bytes: seed ‖ public key
  std::uint64_t CreatedAtMS = 0;   // 1 to 2^63 - 1

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = localCompanionIdentityRecord;
    return cspwire::CborRecord(Field<&R::Domain>(1), Field<&R::Binding>(2),
                               Field<&R::PrivateKey>(3), Field<&R::CreatedAtMS>(4));
  }
};

// "[redacted]" only.
void PrintTo(const localCompanionIdentityRecord& r, std::ostream* os);
// Zeroes the byte fields, then clears the record.
void wipeLocalCompanionIdentity(localCompanionIdentityRecord& r);

// The fixed record identifier (computed once).
const cspvault::RecordID& companionIdentityRecordID();

// The wall clock of creation; an empty function means the system clock.
using CompanionIdentityClock = std::function<base::WallTime()>;

// Creates the identity once or checks it against the expectations.
//
// With a stored record: decodes it and fails with ErrCompanionIdentityExpectation
// when it does not decode (the decoding error is not passed on) or when a
// non-empty `realm`, a non-zero `publicID` or a non-empty `displayName`
// differs byte-wise from the stored one; otherwise gives the stored binding
// and writes nothing. Pass an empty realm, 0 and an empty name only to read.
//
// Without one: ErrCompanionIdentityConfiguration unless the realm validates
// and the name is not empty; ErrCompanionIdentityClock for a zero time from
// `clock`; a zero `publicID` is drawn from `random` (null: the system's
// source); ErrCompanionPublicID outside 100000000 to 999999999; then a new
// key pair, a generation-1 "companion" binding registered at the creation
// instant (the binding constructor's error unchanged) and one commit at that
// instant that expects no record (the vault's errors unchanged, its
// expectation conflict included; nothing is retried).
//
// ErrCompanionIdentityVault when `vault` is absent or `authority` null.
// Takes `authority` for the whole operation.
base::Result<cspidentity::Binding> EnsureCompanionIdentity(
    const cspvault::Store& vault, std::mutex* authority, const cspidentity::Realm& realm,
    cspidentity::PublicID publicID, std::string_view displayName, base::Random* random = nullptr,
    const CompanionIdentityClock& clock = {});

// Decodes a loaded record, the checks in order: ErrCompanionIdentityMetadata
// (purpose, schema 1, generation 1, the fixed id in constant time);
// ErrCompanionIdentityRecord (not exactly the record, wrong Domain, key not
// 64 bytes, CreatedAtMS 0 or above 2^63 - 1); ErrCompanionIdentityKeyBinding
// (binding not exactly decodable or invalid, kind not "companion",
// RegisteredAtMS not CreatedAtMS, key halves differ). Takes no lock.
base::Result<CompanionIdentityMaterial> decodeLocalCompanionIdentity(
    const cspvault::LoadedRecord& record);

// The product paths' read, in the form the product curl host's package port
// gives it (ProductCurlPackage::companionIdentityMaterial):
// ErrCompanionIdentityUnavailable (no vault or lock),
// ErrCompanionIdentityNotInitialized (no record, or the vault cannot tell),
// the decoding's errors. Takes `authority`.
base::Result<CompanionIdentityMaterial> companionIdentityMaterial(const cspvault::Store& vault,
                                                                  std::mutex* authority);

// The hosts' and the registration's read: as companionIdentityMaterial, but
// ErrCompanionIdentityVault when there is no vault or lock.
base::Result<CompanionIdentityMaterial> localCompanionIdentityMaterial(const cspvault::Store& vault,
                                                                       std::mutex* authority);

// A Registry's identity operations, supplied by the caller of the
// registration (the system holds no implementation of it).
class PublicIdentityRegistry {
 public:
  virtual ~PublicIdentityRegistry() = default;
  virtual base::Result<cspidentity::Challenge> Challenge(const base::Context& ctx,
                                                         const cspidentity::Realm& realm,
                                                         std::string_view action,
                                                         cspidentity::PublicID publicID) = 0;
  // The binding the Registry holds for the lookup's target.
  virtual base::Result<cspidentity::Binding> Lookup(const base::Context& ctx,
                                                    const cspidentity::SignedLookup& lookup) = 0;
  // The binding the Registry registered.
  virtual base::Result<cspidentity::Binding> Commit(const base::Context& ctx,
                                                    const cspidentity::SignedClaim& claim) = 0;
};

// Makes `registry` confirm the stored binding: a signed self-lookup
// ("lookup" challenge, the binding as requester and target) whose answer must
// equal the binding (else ErrCompanionIdentitySubstitution, nothing
// registered); when any step of it fails, a claim instead ("register"
// challenge: ErrCompanionRegistrationUnavailable; signing with previous ID 0:
// ErrCompanionOwnershipProof; a failed commit or another binding returned:
// ErrCompanionRegistration). Gives the local binding. Other errors:
// ErrCompanionRegistrationConfiguration (no vault, lock or registry), the
// material read's. Never changes the record; holds `authority` only for the
// material read.
base::Result<cspidentity::Binding> EnsureCompanionRegistered(const base::Context& ctx,
                                                             const cspvault::Store& vault,
                                                             std::mutex* authority,
                                                             PublicIdentityRegistry* registry);

}  // namespace cspcompanionrecords
