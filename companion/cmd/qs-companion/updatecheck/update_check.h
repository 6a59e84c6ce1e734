// The "update-check" command's body: fetch the signed update policy, keep it
// when it is newer, and print what it says about the running companion.
//
//   qs-companion update-check [--store <private update-policy directory>]
//
// The store directory defaults to $XDG_CONFIG_HOME (else $HOME/.config)
// joined with "QuorvelStack/Companion", made with its parents (mode 0700).
// The policy comes from "https://" + the download host + "/update-policy-v1.json"
// (the host is a build setting, QS_UPDATE_DOWNLOAD_HOST), over the system
// trust roots, following no redirect, the exchange limited to 12 s and the
// whole check to 15 s. One line goes to the output by decision:
//   current           "QS Companion ist aktuell."
//   discouraged       "Diese QS-Companion-Version soll nicht mehr verwendet werden: <url>"
//   update_available  "Eine neuere QS-Companion-Version ist verfügbar: <url>"
//   otherwise         "Updatezustand unbekannt."
// and then, if the check recorded any failure, the command fails with
// ErrUpdateCheckFailed: the line printed is the decision of the policy kept
// earlier. The command takes no instance lease, so it may run beside a
// running companion. The entry point's command table runs it and prints a
// returned error after "qs-companion:".
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/accountsignin/http_transport.h"
#include "companion/cspproductrelease/release.h"

namespace updatecheck {

inline constexpr std::string_view kPolicyFileName = "update-policy-v1.json";
inline constexpr std::string_view kProduct = "qs-companion";

inline const base::FixedError ErrUpdateCheckArguments{"update-check accepts only --store"};
inline const base::FixedError ErrUpdateDirectory{"Companion update directory unavailable"};
inline const base::FixedError ErrUpdateCheckFailed{
    "Updateprüfung fehlgeschlagen; ein vorhandener gültiger Stand wurde beibehalten"};

// The packaged product release at a time: the manufacturer release keys of
// the built-in trust profile valid then (32-byte Ed25519 keys, owned and
// wiped by the caller) and the verified release statement of the packaged
// companion, whose Release() is the running release.
struct PackagedProductRelease {
  std::vector<base::Bytes> ReleaseKeys;
  cspproductrelease::Verified Release;
};

// Where the command gets the packaged product release; the portable package
// provides it.
class PackagedProductReleaseSource {
 public:
  virtual ~PackagedProductReleaseSource() = default;
  // The package's error when its trust or release statement is unavailable.
  virtual base::Result<PackagedProductRelease> packagedProductRelease(base::WallTime now) = 0;
};

// The download host this build was made with (empty when none was set; the
// check then fails as "update policy URL rejected").
std::string_view downloadHost();

struct UpdateCheckEnvironment {
  PackagedProductReleaseSource* release = nullptr;
  // The wall clock; the system's when null.
  const base::WallClock* clock = nullptr;
  // The download host; the build's when empty.
  std::string host;
  // The HTTPS client; one over the system trust roots when null.
  accountsignin::HTTPTransport* client = nullptr;
};

// Runs the command with its `arguments` (those after "update-check"),
// writing to `out`. Errors: ErrUpdateCheckArguments (a bad option or any
// further argument; the parser's message and usage are written to `out`),
// ErrUpdateDirectory, the release source's error (nothing printed), or
// ErrUpdateCheckFailed after the decision line.
base::Error companionUpdateCheck(std::span<const std::string> arguments, std::ostream& out,
                                 const UpdateCheckEnvironment& env);

}  // namespace updatecheck
