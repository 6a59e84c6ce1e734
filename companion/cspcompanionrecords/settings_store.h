// The settings store: reads the package's settings record
// (settings_record.h), with defaults while none exists, and writes its next
// revision with one optimistic compare-and-swap on the record's vault
// generation.
//
// A runtime takes its settings once, when it is built; a revision written
// while one runs holds from the next start, as the writing operations' names
// say. Only the package writes: the initial record of a new vault, and the
// security relay choice of each start before it builds its runtime.
//
// Usage sketch (the package's opening):
//
//   auto store = NewSettingsStore(vault);
//   auto loaded = store->Load();            // defaults, exists false, when new
//   const std::uint64_t generation = loaded->exists ? loaded->settings.Revision : 0;
//   auto staged = store->StageSecurityRelayNextStart(generation, choice, now);
//   if (base::Is(staged.error(), cspvault::ErrExpectationConflict)) { /* another writer */ }
//
// The record's Revision always equals its vault generation, so the expected
// generation of a write is the Revision that was loaded (0 when no record
// exists). The write's expectation is the generation and committed digest it
// read itself in the same call: a revision it did not read is never
// overwritten, and a concurrent writer surfaces as the vault's
// cspvault::ErrExpectationConflict (compare identity, not text) with nothing
// written.
//
// Concurrency: the store has no lock and keeps no copy of the record; the
// vault serialises commits. Reads running beside a write see the old or the
// new revision. A store is a small handle and may be copied.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspcompanionrecords/settings_record.h"
#include "companion/cspvault/store.h"

namespace cspcompanionrecords {

inline const base::FixedError ErrSettingsVaultRequired{"Companion settings Vault required"};
inline const base::FixedError ErrSettingsStoreUnavailable{"Companion settings store unavailable"};
inline const base::FixedError ErrSettingsRecordMetadata{
    "Companion settings record metadata rejected"};
inline const base::FixedError ErrSettingsRecord{"Companion settings record rejected"};
inline const base::FixedError ErrSettingsUpdate{"Companion settings update rejected"};
inline const base::FixedError ErrSettingsCurrentRecord{
    "Companion settings current record rejected"};

// Highest expected generation a write accepts: its revision is one more.
inline constexpr std::uint64_t kSettingsMaxExpectedGeneration = kSettingsMaxCounter - 1;

// What Load found: the stored settings with exists set, or the defaults with
// it clear.
struct LoadedSettings {
  Settings settings;
  bool exists = false;
};

class SettingsStore {
 public:
  // A store without a vault: Load fails with ErrSettingsStoreUnavailable and
  // every write with ErrSettingsUpdate.
  SettingsStore() = default;

  // Reads the record. Absent: DefaultSettings() with exists false.
  //
  // Errors: ErrSettingsStoreUnavailable (no vault); the vault's read error
  // unchanged (closed or blocked vault); ErrSettingsRecordMetadata (purpose
  // other than "settings" or schema other than 1); ErrSettingsRecord (not
  // exact CBOR, invalid, or Revision other than the vault generation).
  base::Result<LoadedSettings> Load() const;

  // Writes the next revision: Domain the label, Revision expectedGeneration
  // + 1, the given flags and maximum, UpdatedAtMS `now` in Unix
  // milliseconds, and SecurityRelay `relay` when given (taken unchanged, not
  // normalised), else the current record's (empty without one). One commit
  // at `now`: one put, no deletion, and the expectation of what this call
  // read (the record with its generation and digest, or no record).
  //
  // Errors, in order: ErrSettingsUpdate (no vault, zero `now`,
  // expectedGeneration above 2^63-2; checked before the vault is read); the
  // vault's read error unchanged; cspvault::ErrExpectationConflict (a record
  // where expectedGeneration is 0, none where it is above 0, or one of
  // another purpose, schema or generation); ErrSettingsCurrentRecord (the
  // current record not exact CBOR, invalid, or Revision other than its
  // generation); ErrSettingsUpdate (the new settings invalid, `now` before
  // 1970 included); the encoding's error; the commit's error unchanged
  // (cspvault::ErrExpectationConflict for a concurrent writer). Nothing is
  // written on any error.
  base::Result<Settings> stageNextStartWithRelay(std::uint64_t expectedGeneration, bool keepWaiting,
                                                 bool cooperativePilot,
                                                 std::uint64_t maximumAttachments,
                                                 std::optional<std::string_view> relay,
                                                 base::WallTime now);

  // Normalises `choice` (normalizeSecurityRelayChoice; a blank one becomes
  // "auto"), loads the current settings (the defaults when none exist) and
  // writes them again with that relay through stageNextStartWithRelay,
  // keeping KeepWaiting, CooperativePilot and MaximumAttachments.
  //
  // Errors: ErrFixedSecurityRelay; Load's; stageNextStartWithRelay's.
  base::Result<Settings> StageSecurityRelayNextStart(std::uint64_t expectedGeneration,
                                                     std::string_view choice, base::WallTime now);

 private:
  friend base::Result<SettingsStore> NewSettingsStore(cspvault::Store vault);
  explicit SettingsStore(cspvault::Store vault) : vault_(std::move(vault)) {}

  cspvault::Store vault_;
};

// A store over the package's open vault (the handle is shared, not owned).
// Errors: ErrSettingsVaultRequired for an absent vault.
base::Result<SettingsStore> NewSettingsStore(cspvault::Store vault);

}  // namespace cspcompanionrecords
