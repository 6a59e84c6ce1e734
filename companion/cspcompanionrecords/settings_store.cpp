#include "companion/cspcompanionrecords/settings_store.h"

#include <string>

#include "companion/cspcompanionrecords/security_relay_choice.h"
#include "companion/cspvault/store_errors.h"

namespace cspcompanionrecords {
namespace {

const cspvault::Purpose& purpose() {
  static const cspvault::Purpose p{kSettingsPurpose};
  return p;
}

bool settingsMetadata(const cspvault::LoadedRecord& loaded) {
  return loaded.AAD.Purpose == purpose() && loaded.AAD.SchemaVersion == kSettingsSchema;
}

// The stored settings when they decode exactly, validate and carry the
// record's own generation as their Revision.
std::optional<Settings> storedSettings(const cspvault::LoadedRecord& loaded) {
  Settings s;
  if (decodeSettings(loaded.Plaintext.view(), s) || s.Validate() ||
      s.Revision != loaded.AAD.RecordGeneration)
    return std::nullopt;
  return s;
}

}  // namespace

base::Result<SettingsStore> NewSettingsStore(cspvault::Store vault) {
  if (!vault.present()) return base::Fail(ErrSettingsVaultRequired);
  return SettingsStore(std::move(vault));
}

base::Result<LoadedSettings> SettingsStore::Load() const {
  if (!vault_.present()) return base::Fail(ErrSettingsStoreUnavailable);
  // Absence decides the answer, so a vault that cannot say must not read as
  // "no record".
  auto read = vault_.GetChecked(settingsRecordID());
  if (!read) return base::Fail(read.error());
  if (!*read) return LoadedSettings{DefaultSettings(), false};
  if (!settingsMetadata(**read)) return base::Fail(ErrSettingsRecordMetadata);
  auto stored = storedSettings(**read);
  if (!stored) return base::Fail(ErrSettingsRecord);
  return LoadedSettings{*std::move(stored), true};
}

base::Result<Settings> SettingsStore::stageNextStartWithRelay(
    std::uint64_t expectedGeneration, bool keepWaiting, bool cooperativePilot,
    std::uint64_t maximumAttachments, std::optional<std::string_view> relay, base::WallTime now) {
  if (!vault_.present() || now.IsZero() || expectedGeneration > kSettingsMaxExpectedGeneration)
    return base::Fail(ErrSettingsUpdate);

  const cspvault::RecordID& id = settingsRecordID();
  auto read = vault_.GetChecked(id);
  if (!read) return base::Fail(read.error());
  const bool exists = read->has_value();
  if (exists != (expectedGeneration > 0)) return base::Fail(cspvault::ErrExpectationConflict);

  cspvault::Expectation expectation{id, false, 0, {}};
  std::string relayDefault;
  if (exists) {
    const cspvault::LoadedRecord& current = **read;
    if (!settingsMetadata(current) || current.AAD.RecordGeneration != expectedGeneration)
      return base::Fail(cspvault::ErrExpectationConflict);
    auto stored = storedSettings(current);
    if (!stored) return base::Fail(ErrSettingsCurrentRecord);
    expectation = {id, true, current.AAD.RecordGeneration, current.Digest};
    relayDefault = std::move(stored->SecurityRelay);
  }

  Settings next;
  next.Domain = std::string(kSettingsDomain);
  next.Revision = expectedGeneration + 1;
  next.KeepWaiting = keepWaiting;
  next.CooperativePilot = cooperativePilot;
  next.MaximumAttachments = maximumAttachments;
  next.SecurityRelay = relay ? std::string(*relay) : std::move(relayDefault);
  auto ms = now.UnixMillis();
  if (!ms || *ms < 0) return base::Fail(ErrSettingsUpdate);
  next.UpdatedAtMS = static_cast<std::uint64_t>(*ms);
  if (next.Validate()) return base::Fail(ErrSettingsUpdate);

  auto body = encodeSettings(next);
  if (!body) return base::Fail(body.error());
  cspvault::Transaction tx;
  tx.Puts.push_back({id, purpose(), kSettingsSchema, *std::move(body)});
  tx.Expectations.push_back(expectation);
  tx.Timestamp = now;
  if (base::Error err = vault_.Commit(tx)) return base::Fail(err);
  return next;
}

base::Result<Settings> SettingsStore::StageSecurityRelayNextStart(std::uint64_t expectedGeneration,
                                                                  std::string_view choice,
                                                                  base::WallTime now) {
  auto relay = normalizeSecurityRelayChoice(choice);
  if (!relay) return base::Fail(relay.error());
  auto current = Load();
  if (!current) return base::Fail(current.error());
  const Settings& s = current->settings;
  return stageNextStartWithRelay(expectedGeneration, s.KeepWaiting, s.CooperativePilot,
                                 s.MaximumAttachments, std::string_view(*relay), now);
}

}  // namespace cspcompanionrecords
