// The entries of a remote item's manifest and their fingerprint.
//
// The fingerprint is the SHA-256 (64 lower-case hex digits) of the compact
// JSON list of the entries, each {"path","directory","size","metadata"} in
// that order, metadata {"created","accessed","modified","mode"} followed by
// "hidden" and "readOnly" only when true; times in RFC 3339 with the received
// offset (rfc3339.h); strings with "<", ">", "&", U+2028 and U+2029 escaped.
// The file service computes the same bytes, so this encoding is fixed.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/classic_json.h"
#include "base/error.h"
#include "filebridge/internal/filetransfer/rfc3339.h"

namespace filetransfer {

struct Metadata {
  Time Created, Accessed, Modified;
  std::uint32_t Mode = 0;
  bool Hidden = false;
  bool ReadOnly = false;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

struct ManifestEntry {
  std::string Path;  // "/"-joined inside the item; "." for the item itself
  bool Directory = false;
  std::int64_t Size = 0;
  Metadata Meta;
  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

// One entry of a manifest page, read leniently (service_json.h). A time that
// is not RFC 3339 is a decoding failure (ErrInvalidTime); a missing one is
// unset.
base::Result<ManifestEntry> DecodeManifestEntry(const base::ClassicValue& value);

// The canonical JSON text of the entries, as hashed.
base::Result<std::string> EncodeManifest(std::span<const ManifestEntry> entries);

// SHA-256 of EncodeManifest, in lower-case hex.
base::Result<std::string> manifestFingerprint(std::span<const ManifestEntry> entries);

}  // namespace filetransfer
