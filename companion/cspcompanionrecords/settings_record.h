// The settings record: the companion's few lasting runtime choices, kept in
// one vault record per package and read once when a runtime is built.
//
//   key  field               CBOR     range
//   1    Domain              text     always kSettingsDomain
//   2    Revision            uint     1 to 2^63-1; equal to the record's vault
//                                     generation
//   3    KeepWaiting         bool     the supervisor waits again after the last
//                                     attachment (true) or stops (false)
//   4    CooperativePilot    bool     true exactly when MaximumAttachments > 1
//   5    MaximumAttachments  uint     1, 2 or 3
//   6    UpdatedAtMS         uint     Unix milliseconds of the write, at most
//                                     2^63-1
//   7    SecurityRelay       text     "auto", a canonical "host:port", or
//                                     empty, which leaves the key out
//
// The body is deterministic CBOR with integer keys; decoding is exact
// (unknown keys, trailing data, an encoding that does not re-encode
// identically, and a present empty key 7 are refused).
//
// The vault record: identifier SHA-256 of the 39 bytes of
// kSettingsRecordLabel alone, purpose "settings", schema version 1.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspvault/store_types.h"
#include "companion/cspwire/cbor.h"

namespace cspcompanionrecords {

// Key 1 (32 bytes).
inline constexpr std::string_view kSettingsDomain = "QS Companion runtime settings v1";
// The record identifier's label (39 bytes, hashed without terminator).
inline constexpr std::string_view kSettingsRecordLabel = "QS Companion runtime settings record v1";
inline constexpr std::string_view kSettingsPurpose = "settings";
inline constexpr std::uint64_t kSettingsSchema = 1;
// Revision and UpdatedAtMS stay within a signed 64-bit count.
inline constexpr std::uint64_t kSettingsMaxCounter = (std::uint64_t{1} << 63) - 1;

static_assert(kSettingsDomain.size() == 32);
static_assert(kSettingsRecordLabel.size() == 39);

inline const base::FixedError ErrRuntimeSettings{"Companion runtime settings rejected"};

struct Settings {
  std::string Domain;
  std::uint64_t Revision = 0;
  bool KeepWaiting = false;
  bool CooperativePilot = false;
  std::uint64_t MaximumAttachments = 0;
  std::uint64_t UpdatedAtMS = 0;
  std::string SecurityRelay;

  // ErrRuntimeSettings unless: Domain is kSettingsDomain byte for byte;
  // Revision 1 to 2^63-1 and UpdatedAtMS at most 2^63-1; MaximumAttachments
  // 1, 2 or 3 with CooperativePilot true exactly when it is above 1;
  // SecurityRelay empty, or accepted by normalizeSecurityRelayChoice and
  // already in its normalised form.
  base::Error Validate() const;

  friend bool operator==(const Settings&, const Settings&) = default;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using S = Settings;
    return cspwire::CborRecord(Field<&S::Domain>(1), Field<&S::Revision>(2),
                               Field<&S::KeepWaiting>(3), Field<&S::CooperativePilot>(4),
                               Field<&S::MaximumAttachments>(5), Field<&S::UpdatedAtMS>(6),
                               Field<&S::SecurityRelay>(7, cspwire::kOmitEmpty));
  }
};

// Every field, for test output (nothing here is secret).
void PrintTo(const Settings& s, std::ostream* os);

// What a package without a record runs with: Domain the label, Revision 1,
// KeepWaiting and CooperativePilot false, MaximumAttachments 1, UpdatedAtMS 0,
// no SecurityRelay.
Settings DefaultSettings();

// SHA-256 of kSettingsRecordLabel.
const cspvault::RecordID& settingsRecordID();

// The deterministic encoding, as secret bytes like every vault plaintext.
// Fails only when a text is not UTF-8.
base::Result<base::SecretBytes> encodeSettings(const Settings& s);

// The exact decoding into `out` (UnmarshalExact's errors); no validation.
base::Error decodeSettings(base::ByteView body, Settings& out);

}  // namespace cspcompanionrecords
