// Helpers shared by the enrollment graph checks, login resolution and channel
// commits. Internal to the package.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/ct.h"
#include "companion/cspsupervisor/record_id.h"
#include "companion/cspvault/store.h"

namespace cspsupervisor::login_internal {

inline bool Same(base::ByteView a, base::ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}
// Equal lengths, then every byte without early exit.
inline bool CtSame(base::ByteView a, base::ByteView b) {
  return a.size() == b.size() && base::crypto::ConstantTimeEqual(a, b);
}
inline bool Set32(base::ByteView b) { return b.size() == 32 && !base::crypto::IsAllZero(b); }

template <std::size_t N>
std::array<std::uint8_t, N> Fixed(base::ByteView b) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

// The record under `id` when it is live with the kind's purpose and schema
// version and carries `id` in its authenticated data; nothing otherwise
// (also when the vault cannot be read).
inline std::optional<cspvault::LoadedRecord> ReadKind(const cspvault::Store& store,
                                                      const cspvault::RecordID& id,
                                                      const RecordKind& kind) {
  auto read = store.GetChecked(id);
  if (!read || !*read) return std::nullopt;
  const cspvault::LoadedRecord& r = **read;
  if (r.AAD.Purpose.text() != kind.Purpose || r.AAD.SchemaVersion != kind.SchemaVersion ||
      !Same(r.AAD.RecordID, id))
    return std::nullopt;
  return std::move(**read);
}

}  // namespace cspsupervisor::login_internal
