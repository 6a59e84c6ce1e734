// The vault's fixed error values.
//
// Callers recognise these by identity (base::Is), also through wrapping. The
// texts are the vault's own and are matched byte for byte by the tools and tests
// that read them.
#pragma once

#include "base/error.h"

namespace cspvault {

// ---- Passphrase -------------------------------------------------------------------
inline const base::Error ErrPassphraseNotUTF8 =
    base::Error::Fixed("vault passphrase is not valid UTF-8");
inline const base::Error ErrPassphraseNUL = base::Error::Fixed("vault passphrase contains NUL");
inline const base::Error ErrPassphraseLength =
    base::Error::Fixed("vault passphrase length rejected");
inline const base::Error ErrPassphraseTrivial =
    base::Error::Fixed("trivial vault passphrase rejected");

// ---- Keys and records -----------------------------------------------------------
inline const base::Error ErrKDFInputs = base::Error::Fixed("vault KDF inputs rejected");
inline const base::Error ErrRecordKeyInputs =
    base::Error::Fixed("vault record key inputs rejected");
inline const base::Error ErrRecordEncryptionInputs =
    base::Error::Fixed("vault record encryption inputs rejected");
inline const base::Error ErrRecordAADEncoding =
    base::Error::Fixed("vault record AAD encoding rejected");
inline const base::Error ErrRecordEncoding = base::Error::Fixed("vault record encoding rejected");
inline const base::Error ErrRecordAAD = base::Error::Fixed("vault record AAD rejected");
inline const base::Error ErrRecordPredecessor =
    base::Error::Fixed("vault record predecessor rejected");
inline const base::Error ErrRecordAuthentication =
    base::Error::Fixed("vault record authentication failed");

// ---- Header and header check ----------------------------------------------------
inline const base::Error ErrHeader = base::Error::Fixed("vault header rejected");
inline const base::Error ErrHeaderCheckInputs =
    base::Error::Fixed("vault header check inputs rejected");
inline const base::Error ErrPassphraseOrHeaderCheck =
    base::Error::Fixed("vault passphrase or header check rejected");
inline const base::Error ErrHeaderCheckMetadata =
    base::Error::Fixed("vault header check metadata rejected");
inline const base::Error ErrHeaderCheckPlaintext =
    base::Error::Fixed("vault header check plaintext rejected");
inline const base::Error ErrHeaderSubstitution =
    base::Error::Fixed("vault header substitution rejected");

// ---- Manifest -------------------------------------------------------------------
inline const base::Error ErrManifestInputs = base::Error::Fixed("vault manifest inputs rejected");
inline const base::Error ErrManifestExpectations =
    base::Error::Fixed("vault manifest expectations rejected");
inline const base::Error ErrManifestRecordMetadata =
    base::Error::Fixed("vault manifest record metadata rejected");
inline const base::Error ErrManifestPlaintext =
    base::Error::Fixed("vault manifest plaintext rejected");
inline const base::Error ErrManifest = base::Error::Fixed("vault manifest rejected");
inline const base::Error ErrManifestPredecessor =
    base::Error::Fixed("vault manifest predecessor rejected");
inline const base::Error ErrManifestEntry = base::Error::Fixed("vault manifest entry rejected");
inline const base::Error ErrTombstone = base::Error::Fixed("vault tombstone rejected");
inline const base::Error ErrManifestEntriesOrder =
    base::Error::Fixed("vault manifest entries not strictly sorted and unique");
inline const base::Error ErrTombstonesOrder =
    base::Error::Fixed("vault tombstones not strictly sorted and unique");
inline const base::Error ErrLiveRecordTombstone =
    base::Error::Fixed("live record contradicts vault tombstone");
inline const base::Error ErrManifestCborEmpty =
    base::Error::Fixed("empty deterministic Vault manifest CBOR value");
inline const base::Error ErrManifestCborNonCanonical =
    base::Error::Fixed("non-canonical deterministic Vault manifest CBOR encoding");

// ---- Head -----------------------------------------------------------------------
inline const base::Error ErrHeadInputs = base::Error::Fixed("vault head inputs rejected");
inline const base::Error ErrHeadBodyEncoding =
    base::Error::Fixed("vault head body encoding rejected");
inline const base::Error ErrHeadEncoding = base::Error::Fixed("vault head encoding rejected");
inline const base::Error ErrHeadBody = base::Error::Fixed("vault head body rejected");
inline const base::Error ErrHeadPredecessor = base::Error::Fixed("vault head predecessor rejected");
inline const base::Error ErrHeadMAC = base::Error::Fixed("vault head MAC rejected");

// ---- File names -----------------------------------------------------------------
inline const base::Error ErrRecordFileNameInputs =
    base::Error::Fixed("vault record filename inputs rejected");
inline const base::Error ErrManifestFileNameInputs =
    base::Error::Fixed("vault manifest filename inputs rejected");
inline const base::Error ErrMalformedRecordFileName =
    base::Error::Fixed("malformed vault record filename");
inline const base::Error ErrMalformedManifestFileName =
    base::Error::Fixed("malformed vault manifest filename");

}  // namespace cspvault
