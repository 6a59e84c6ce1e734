// The vault's fixed error values.
//
// Callers recognise these by identity (base::Is), also through wrapping. The
// texts are the vault's own and are matched byte for byte by the tools and tests
// that read them.
#pragma once

#include "base/error.h"

namespace cspvault {

// ---- Passphrase -------------------------------------------------------------------
inline const base::FixedError ErrPassphraseNotUTF8{"vault passphrase is not valid UTF-8"};
inline const base::FixedError ErrPassphraseNUL{"vault passphrase contains NUL"};
inline const base::FixedError ErrPassphraseLength{"vault passphrase length rejected"};
inline const base::FixedError ErrPassphraseTrivial{"trivial vault passphrase rejected"};

// ---- Keys and records -----------------------------------------------------------
inline const base::FixedError ErrKDFInputs{"vault KDF inputs rejected"};
inline const base::FixedError ErrRecordKeyInputs{"vault record key inputs rejected"};
inline const base::FixedError ErrRecordEncryptionInputs{"vault record encryption inputs rejected"};
inline const base::FixedError ErrRecordAADEncoding{"vault record AAD encoding rejected"};
inline const base::FixedError ErrRecordEncoding{"vault record encoding rejected"};
inline const base::FixedError ErrRecordAAD{"vault record AAD rejected"};
inline const base::FixedError ErrRecordPredecessor{"vault record predecessor rejected"};
inline const base::FixedError ErrRecordAuthentication{"vault record authentication failed"};

// ---- Header and header check ----------------------------------------------------
inline const base::FixedError ErrHeader{"vault header rejected"};
inline const base::FixedError ErrHeaderCheckInputs{"vault header check inputs rejected"};
inline const base::FixedError ErrPassphraseOrHeaderCheck{
    "vault passphrase or header check rejected"};
inline const base::FixedError ErrHeaderCheckMetadata{"vault header check metadata rejected"};
inline const base::FixedError ErrHeaderCheckPlaintext{"vault header check plaintext rejected"};
inline const base::FixedError ErrHeaderSubstitution{"vault header substitution rejected"};

// ---- Manifest -------------------------------------------------------------------
inline const base::FixedError ErrManifestInputs{"vault manifest inputs rejected"};
inline const base::FixedError ErrManifestExpectations{"vault manifest expectations rejected"};
inline const base::FixedError ErrManifestRecordMetadata{"vault manifest record metadata rejected"};
inline const base::FixedError ErrManifestPlaintext{"vault manifest plaintext rejected"};
inline const base::FixedError ErrManifest{"vault manifest rejected"};
inline const base::FixedError ErrManifestPredecessor{"vault manifest predecessor rejected"};
inline const base::FixedError ErrManifestEntry{"vault manifest entry rejected"};
inline const base::FixedError ErrTombstone{"vault tombstone rejected"};
inline const base::FixedError ErrManifestEntriesOrder{
    "vault manifest entries not strictly sorted and unique"};
inline const base::FixedError ErrTombstonesOrder{"vault tombstones not strictly sorted and unique"};
inline const base::FixedError ErrLiveRecordTombstone{"live record contradicts vault tombstone"};
inline const base::FixedError ErrManifestCborEmpty{"empty deterministic Vault manifest CBOR value"};
inline const base::FixedError ErrManifestCborNonCanonical{
    "non-canonical deterministic Vault manifest CBOR encoding"};

// ---- Head -----------------------------------------------------------------------
inline const base::FixedError ErrHeadInputs{"vault head inputs rejected"};
inline const base::FixedError ErrHeadBodyEncoding{"vault head body encoding rejected"};
inline const base::FixedError ErrHeadEncoding{"vault head encoding rejected"};
inline const base::FixedError ErrHeadBody{"vault head body rejected"};
inline const base::FixedError ErrHeadPredecessor{"vault head predecessor rejected"};
inline const base::FixedError ErrHeadMAC{"vault head MAC rejected"};

// ---- File names -----------------------------------------------------------------
inline const base::FixedError ErrRecordFileNameInputs{"vault record filename inputs rejected"};
inline const base::FixedError ErrManifestFileNameInputs{"vault manifest filename inputs rejected"};
inline const base::FixedError ErrMalformedRecordFileName{"malformed vault record filename"};
inline const base::FixedError ErrMalformedManifestFileName{"malformed vault manifest filename"};

}  // namespace cspvault
