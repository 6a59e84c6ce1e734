#include "companion/cmd/qs-companion/updatecheck/update_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "base/context.h"
#include "companion/cspupdatepolicy/check.h"
#include "companion/internal/platform/path.h"

#ifndef QS_UPDATE_DOWNLOAD_HOST
#define QS_UPDATE_DOWNLOAD_HOST ""
#endif

namespace updatecheck {
namespace {

constexpr std::string_view kUsage =
    "Usage of update-check:\n"
    "  -store string\n"
    "    \tprivate update-policy directory\n";

// The "--store" value (empty when not given), or nullopt after writing the
// parser's message and usage.
std::optional<std::string> parseArguments(std::span<const std::string> args, std::ostream& out) {
  std::string store;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.size() < 2 || a[0] != '-') break;  // the first non-option
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    const std::size_t eq = a.find('=');
    const std::string_view name = a.substr(0, eq);
    if (name == "h" || name == "help") {
      out << kUsage;
      return std::nullopt;
    }
    if (name != "store") {
      out << "flag provided but not defined: -" << name << "\n" << kUsage;
      return std::nullopt;
    }
    if (eq != std::string_view::npos) {
      store = std::string(a.substr(eq + 1));
    } else if (i + 1 < args.size()) {
      store = args[++i];
    } else {
      out << "flag needs an argument: -store\n" << kUsage;
      return std::nullopt;
    }
  }
  if (i < args.size()) return std::nullopt;  // a further argument
  return store;
}

// $XDG_CONFIG_HOME, else $HOME/.config; absolute paths only.
std::optional<std::string> userConfigDirectory() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] != '\0') {
    if (xdg[0] != '/') return std::nullopt;
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::nullopt;
  return std::string(home) + "/.config";
}

// Makes `path` and its missing parents (mode 0700).
bool makeDirectories(const std::string& path) {
  base::Result<std::string> clean = platform::AbsoluteClean(path);
  if (!clean) return false;
  std::string prefix;
  for (const std::string& element : platform::PathElements(*clean)) {
    prefix += "/" + element;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st{};
  return ::stat(clean->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string decisionLine(const cspupdatepolicy::UpdateDecision& d) {
  if (d.word == cspupdatepolicy::kCurrent) return "QS Companion ist aktuell.";
  if (d.word == cspupdatepolicy::kDiscouraged) {
    return "Diese QS-Companion-Version soll nicht mehr verwendet werden: " + d.latestURL;
  }
  if (d.word == cspupdatepolicy::kUpdateAvailable) {
    return "Eine neuere QS-Companion-Version ist verfügbar: " + d.latestURL;
  }
  return "Updatezustand unbekannt.";
}

class WipedKeys {
 public:
  explicit WipedKeys(std::vector<base::Bytes>& keys) : keys_(keys) {}
  ~WipedKeys() {
    for (base::Bytes& k : keys_) base::Wipe(k);
  }

 private:
  std::vector<base::Bytes>& keys_;
};

}  // namespace

std::string_view downloadHost() { return QS_UPDATE_DOWNLOAD_HOST; }

base::Error companionUpdateCheck(std::span<const std::string> arguments, std::ostream& out,
                                 const UpdateCheckEnvironment& env) {
  std::optional<std::string> store = parseArguments(arguments, out);
  if (!store) return ErrUpdateCheckArguments;
  if (store->empty()) {
    std::optional<std::string> config = userConfigDirectory();
    if (!config) return ErrUpdateDirectory;
    *store = *config + "/QuorvelStack/Companion";
  }
  if (!makeDirectories(*store)) return ErrUpdateDirectory;

  if (env.release == nullptr) return cspupdatepolicy::ErrCheckUnavailable;
  const base::WallClock& clock = env.clock != nullptr ? *env.clock : base::SystemWallClock();
  base::Result<PackagedProductRelease> packaged = env.release->packagedProductRelease(clock.Now());
  if (!packaged) return packaged.error();
  WipedKeys wipe(packaged->ReleaseKeys);

  accountsignin::HTTPSSettings settings;
  settings.systemRoots = true;
  settings.timeout = std::chrono::seconds(12);
  settings.responseLimit = cspupdatepolicy::kResponseReadLimit;
  accountsignin::HTTPSTransport systemClient(settings);
  accountsignin::HTTPTransport* client = env.client != nullptr ? env.client : &systemClient;

  const std::string host = env.host.empty() ? std::string(downloadHost()) : env.host;
  const std::string url = "https://" + host + "/update-policy-v1.json";
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(15),
                                         base::SystemContinuousClock());
  const cspupdatepolicy::CheckResult result =
      cspupdatepolicy::Check(ctx, client, url, platform::JoinPath(*store, kPolicyFileName),
                             kProduct, packaged->ReleaseKeys, packaged->Release.Release());
  out << decisionLine(result.decision) << "\n";
  if (result.Err) return ErrUpdateCheckFailed;
  return {};
}

}  // namespace updatecheck
