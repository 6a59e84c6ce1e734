#include "companion/cspcompanionrecords/settings_record.h"

#include <ostream>

#include "base/hash.h"
#include "companion/cspcompanionrecords/security_relay_choice.h"

namespace cspcompanionrecords {

base::Error Settings::Validate() const {
  if (Domain != kSettingsDomain) return ErrRuntimeSettings;
  if (Revision < 1 || Revision > kSettingsMaxCounter || UpdatedAtMS > kSettingsMaxCounter)
    return ErrRuntimeSettings;
  if (MaximumAttachments < 1 || MaximumAttachments > 3 ||
      CooperativePilot != (MaximumAttachments > 1))
    return ErrRuntimeSettings;
  if (!SecurityRelay.empty()) {
    auto normalised = normalizeSecurityRelayChoice(SecurityRelay);
    if (!normalised || *normalised != SecurityRelay) return ErrRuntimeSettings;
  }
  return base::Error();
}

void PrintTo(const Settings& s, std::ostream* os) {
  *os << "Settings{revision " << s.Revision << ", keep waiting " << s.KeepWaiting
      << ", cooperative " << s.CooperativePilot << ", maximum " << s.MaximumAttachments
      << ", updated " << s.UpdatedAtMS << " ms, relay \"" << s.SecurityRelay << "\"}";
}

Settings DefaultSettings() {
  Settings s;
  s.Domain = std::string(kSettingsDomain);
  s.Revision = 1;
  s.MaximumAttachments = 1;
  return s;
}

const cspvault::RecordID& settingsRecordID() {
  static const cspvault::RecordID id = base::crypto::Sha256(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(kSettingsRecordLabel.data()),
                     kSettingsRecordLabel.size()));
  return id;
}

base::Result<base::SecretBytes> encodeSettings(const Settings& s) {
  auto encoded = cspwire::Marshal(s);
  if (!encoded) return base::Fail(encoded.error());
  base::SecretBytes out{base::ByteView(*encoded)};
  base::Wipe(*encoded);
  return out;
}

base::Error decodeSettings(base::ByteView body, Settings& out) {
  return cspwire::UnmarshalExact(body, out);
}

}  // namespace cspcompanionrecords
