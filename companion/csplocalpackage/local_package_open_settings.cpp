// The settings step of opening the portable package: the initial settings
// record where the open writes one, then the security relay of this run.
#include <cstdint>
#include <string>
#include <string_view>

#include "companion/cspcompanionrecords/security_relay_choice.h"
#include "companion/cspcompanionrecords/settings_store.h"
#include "companion/csplocalpackage/local_package_open.h"

namespace csplocalpackage {
namespace {

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The relay of this run: the stored one for a blank choice, else the
// choice, staged for the next start when it differs from the stored one.
base::Result<std::string> settleSecurityRelay(cspcompanionrecords::SettingsStore& settings,
                                              const cspcompanionrecords::LoadedSettings& loaded,
                                              std::string_view configured,
                                              const std::string& normalizedChoice,
                                              base::WallTime now) {
  auto stored = cspcompanionrecords::normalizeSecurityRelayChoice(loaded.settings.SecurityRelay);
  if (!stored) return base::Fail(stored.error());
  if (trimmed(configured).empty()) return *stored;
  if (normalizedChoice != *stored) {
    const std::uint64_t expected = loaded.exists ? loaded.settings.Revision : 0;
    auto staged = settings.StageSecurityRelayNextStart(expected, normalizedChoice, now);
    if (!staged) return base::Fail(staged.error());
  }
  return normalizedChoice;
}

}  // namespace

base::Result<std::string> openPackageSettings(const cspvault::Store& vault,
                                              const LocalPackageConfig& config, bool created,
                                              const std::string& normalizedChoice,
                                              base::WallTime openTime) {
  auto settings = cspcompanionrecords::NewSettingsStore(vault);
  if (!settings) return base::Fail(settings.error());
  bool writeInitial = created && config.InitialSettings;
  if (!created && config.InitialSettings) {
    // A first start killed after its vault was finished but before its
    // settings were written is finished here; stored settings are kept.
    auto stored = settings->Load();
    if (!stored) return base::Fail(stored.error());
    writeInitial = !stored->exists;
  }
  if (writeInitial) {
    const cspcompanionrecords::Settings& initial = *config.InitialSettings;
    if (initial.Validate() || initial.Revision != 1 || initial.UpdatedAtMS != 0)
      return base::Fail(ErrInitialSettings);
    auto written = settings->stageNextStartWithRelay(
        0, initial.KeepWaiting, initial.CooperativePilot, initial.MaximumAttachments,
        initial.SecurityRelay, openTime);
    if (!written) return base::Fail(written.error());
  }
  auto loaded = settings->Load();
  if (!loaded) return base::Fail(loaded.error());
  return settleSecurityRelay(*settings, *loaded, config.SecurityRelay, normalizedChoice, openTime);
}

}  // namespace csplocalpackage
