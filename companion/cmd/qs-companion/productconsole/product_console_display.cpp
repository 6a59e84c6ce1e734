// The console's status and access lines (keys I, V and M).
#include <sodium.h>
#include <time.h>

#include <fmt/format.h>

#include "companion/cmd/qs-companion/productconsole/product_console.h"
#include "companion/cspwormhole/words.h"
#include "companion/internal/ownerfile/ownerfile.h"

namespace productconsole {

namespace {

constexpr std::size_t kPasswordFileLimit = 128;
constexpr std::size_t kStrongPasswordBytes = 48;
constexpr std::string_view kParkedLine =
    "Companion is parked. Press P locally to resume remote access.\n";
constexpr std::string_view kWormholeNotReady =
    "Wormhole ist nicht bereit. M zeigt die manuellen Verbindungsdaten.\n";
constexpr std::string_view kNoLongerAvailable = "Relay access is no longer available.\n";

std::string_view textOf(const base::SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string formatConsoleTime(cspwormhole::Time t) {
  if (t.IsZero()) return "";
  time_t seconds = static_cast<time_t>(t.UnixNanos() / 1000000000);
  if (t.UnixNanos() < 0 && t.UnixNanos() % 1000000000 != 0) --seconds;
  tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return "";
  char buf[64];
  std::size_t n = ::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M %Z", &local);
  return std::string(buf, n);
}

void writeConnectionLifecycleStatus(
    e2ee::LocalTextWriter& out,
    const std::shared_ptr<commandbase::connectionLifecycle>& lifecycle) {
  commandbase::connectionLocalStatus status;
  if (lifecycle) status = lifecycle->localStatus();
  std::string_view label =
      status.policy == commandbase::kExitPolicyEnd    ? "A — end after last connection"
      : status.policy == commandbase::kExitPolicyPark ? "B — park after last connection"
                                                      : "C — keep ready";
  std::string line = fmt::format(
      "Companion lifecycle: {}; authenticated connections: {}; admission: {}.\n", label,
      status.active, status.parked ? "parked; no new connections" : "ready for new connections");
  if (!status.seen) {
    line += "The last-connection rule is not armed until the first authenticated connection.\n";
  }
  out.WriteText(line);
}

void productConsole::showStatus() {
  writeConnectionLifecycleStatus(lines(), config_.lifecycle);
  productLANStatus lan;
  if (config_.lan) lan = config_.lan->status();
  if (!lan.enabled) {
    print("Direct LAN: off; no extra LAN port is open.\n");
  } else if (lan.parked || lifecycleParked(config_.lifecycle)) {
    print("Direct LAN: parked; new connections are closed.\n");
  } else if (!lan.address.empty()) {
    print(fmt::format("Direct LAN: listening at {}.\n", lan.address));
  } else {
    print("Direct LAN: enabled but listener unavailable.\n");
  }
}

void productConsole::showAccess() {
  if (lifecycleParked(config_.lifecycle)) {
    print(kParkedLine);
    return;
  }
  auto access = currentAccess();
  if (!access) {
    print(kWormholeNotReady);
    return;
  }
  if (!access->admissionCurrent()) {
    print(kNoLongerAvailable);
    return;
  }
  {
    auto password = ownerfile::Read(access->publicPasswordPath(), kPasswordFileLimit);
    if (password && cspwormhole::IsMobileStylePassword(textOf(*password))) {
      std::string text =
          fmt::format("Companion-ID: {}\nTemporäres Kennwort: {}\nRelay: {}\nGültig bis: {}\n",
                      access->computerID(), textOf(*password), access->relayAddress(),
                      formatConsoleTime(access->expiresAt()));
      print(text);
      sodium_memzero(text.data(), text.size());
    }
  }  // the password's buffer wipes itself here
  if (config_.lan) config_.lan->showInvitation(lines());
  auto view = access->invitationView();
  print(view.status + "\n");
  if (view.code.empty()) {
    print(kWormholeNotReady);
    return;
  }
  std::string text =
      fmt::format("Wormhole-Code: {}\nGültig bis: {}\n", view.code, formatConsoleTime(view.expiry));
  if (!view.comparedVerifier.empty()) {
    text += fmt::format("Zuletzt benutzt: {}; optionaler Wormhole-Vergleichscode: {}\n",
                        view.comparedCode, view.comparedVerifier);
  }
  text += "M zeigt die manuellen Verbindungsdaten.\n";
  print(text);
}

void productConsole::showManualAccess() {
  if (lifecycleParked(config_.lifecycle)) {
    print(kParkedLine);
    return;
  }
  bool lanShown = config_.lan && config_.lan->show(lines());
  auto access = currentAccess();
  if (!access) {
    if (!lanShown) print("Companion access is not ready yet. Press L to enable direct LAN.\n");
    return;
  }
  if (!access->admissionCurrent()) {
    print(kNoLongerAvailable);
    return;
  }
  auto password = ownerfile::Read(access->passwordPath(), kPasswordFileLimit);
  if (!password || password->size() != kStrongPasswordBytes) {
    print("Relay access is unavailable.\n");
    return;
  }
  std::string text = fmt::format(
      "Companion ID: {}\nTemporary password: {}\nRelay: {}\nExpires: {}\n", access->computerID(),
      textOf(*password), access->relayAddress(), formatConsoleTime(access->expiresAt()));
  print(text);
  sodium_memzero(text.data(), text.size());
}

std::string productConsole::shortAccessPassword(const std::shared_ptr<productRelayAccess>& access) {
  if (!access || !config_.lifecycle || config_.lifecycle->isParked()) return "";
  std::shared_lock lock(accessMu_);
  if (access_ != access || !access->admissionCurrent()) return "";
  auto password = ownerfile::Read(access->publicPasswordPath(), kPasswordFileLimit);
  if (!password || !cspwormhole::IsMobileStylePassword(textOf(*password))) return "";
  return std::string(textOf(*password));
}

}  // namespace productconsole
