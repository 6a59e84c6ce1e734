// The small steps the vault persistence's files share: a record's
// expectation as loaded, the stored forms of the start, quota and forgotten
// records (encoded and decoded once, in vault_record_codec.cpp), the
// accepted request time, and the kinds of terminal request retention counts
// (within the package; not part of its interface).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspstartrequest/records.h"
#include "companion/cspstartrequest/vault_persistence.h"
#include "companion/cspvault/store.h"

namespace cspstartrequest::vaultsteps {

// The record identifier a manifest entry names (zero unless 32 bytes).
inline cspvault::RecordID ToID(const base::NullableBytes& b) {
  cspvault::RecordID id{};
  if (b.size() == id.size()) std::copy(b.begin(), b.end(), id.begin());
  return id;
}

// The record with `id` expected exactly as `r` was loaded.
inline cspvault::Expectation Unchanged(const cspvault::RecordID& id,
                                       const cspvault::LoadedRecord& r) {
  return {id, true, r.AAD.RecordGeneration, r.Digest};
}

// `value` encoded (cspwire::Marshal) and sealed as the record `id` of
// `purpose` and `schema`; the plain encoding is wiped.
base::Result<cspvault::Put> PutOf(const cspvault::RecordID& id, std::string_view purpose,
                                  std::uint64_t schema, const Record& value);
base::Result<cspvault::Put> PutOf(const cspvault::RecordID& id, std::string_view purpose,
                                  std::uint64_t schema, const quotaRecord& value);
base::Result<cspvault::Put> PutOf(const cspvault::RecordID& id, std::string_view purpose,
                                  std::uint64_t schema, const forgottenRecord& value);

// A stored plaintext read back as a whole record (cspwire::UnmarshalExact).
base::Error UnmarshalStored(base::ByteView plaintext, Record& out);
base::Error UnmarshalStored(base::ByteView plaintext, quotaRecord& out);
base::Error UnmarshalStored(base::ByteView plaintext, forgottenRecord& out);

// Unix milliseconds, when at least 1.
inline std::optional<std::int64_t> PositiveMillis(base::WallTime t) {
  auto ms = t.UnixMillis();
  if (!ms || *ms < 1) return std::nullopt;
  return *ms;
}

inline bool Unknown(const Record& r) { return r.State == kOutcomeUnknown; }
// Terminal and deletable by age: an unknown outcome keeps blocking a phone
// detach, so it goes only by count.
inline bool Settled(const Record& r) { return terminalState(r.State) && !Unknown(r); }

}  // namespace cspstartrequest::vaultsteps
