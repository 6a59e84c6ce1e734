// The session's child: the packaged core under the packaged interpreter, or
// the link-target program for a "companion_e2ee_v1" session.
//
// The child's environment is exactly, in this order: "PYTHONNOUSERSITE=1",
// "PYTHONSAFEPATH=1", "PYTHONDONTWRITEBYTECODE=1", then HOME, XDG_DATA_HOME,
// XDG_CACHE_HOME, XDG_RUNTIME_DIR, TMPDIR, LANG, DISPLAY and XAUTHORITY with
// this process's values (empty when unset), and "PATH=/usr/bin:/bin": the
// user's profile, data, cache and temporary places and the desktop's display
// (the capture helper the core starts must reach it; the sound server's
// socket lies under XDG_RUNTIME_DIR). Nothing else is passed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platformhost/session.h"

namespace platformhost {

inline const base::FixedError ErrE2EETargetRequired{"companion_e2ee_v1 requires e2ee_target"};
inline const base::FixedError ErrE2EETargetInvalid{
    "e2ee_target requires one relay, one password source and companion_key_id"};
inline const base::FixedError ErrInlinePasswordShort{"bounded inline E2EE password required"};
inline const base::FixedError ErrSidecarUnavailable{"bundled E2EE sidecar is unavailable"};

inline constexpr std::size_t kPasswordMaxBytes = 1024;
inline constexpr std::size_t kInlinePasswordMinBytes = 8;

struct CoreCommand {
  std::string interpreter;
  std::string core;
  std::vector<std::string> environment;  // "NAME=value", in order
};

// The packaged interpreter and core (each must exist: "private Python runtime
// missing: …" / "Python core missing: …") and the child's environment.
base::Result<CoreCommand> coreCommand(const PackageLayout& package);

// The link target's settings (absent or non-string members count as empty).
struct e2eeTargetConfig {
  std::string relayTCP;
  std::string routeHandle;
  std::string computerID;
  std::string passwordFile;
  std::string password;
  std::string companionKeyID;

  e2eeTargetConfig() = default;
  e2eeTargetConfig(const e2eeTargetConfig&) = delete;
  e2eeTargetConfig& operator=(const e2eeTargetConfig&) = delete;
  e2eeTargetConfig(e2eeTargetConfig&&) = default;
  e2eeTargetConfig& operator=(e2eeTargetConfig&&) = default;
  // The inline password is wiped.
  ~e2eeTargetConfig();
};

// For a non-Mobile "companion_e2ee_v1" session the target's settings, nullopt
// when no link target is wanted (Mobile, no profile, "transport_tls").
// Errors: ErrE2EETargetRequired, ErrE2EETargetInvalid, or
// "unsupported protection profile \"…\"".
base::Result<std::optional<e2eeTargetConfig>> parseE2EETargetConfig(const sessionConfig& session);

// A password file for the link target: a given "password_file" as it is
// (nothing to clean up), else the inline password (at least 8 bytes, else
// ErrInlinePasswordShort) written without a line end to a new 0600 file
// "agent-password-<ns base 36>" beside the native session file. The cleanup
// removes what was created.
struct PasswordFile {
  std::string path;
  std::function<void()> cleanup;
};
base::Result<PasswordFile> materializeE2EEPassword(const std::string& nativeSessionPath,
                                                   const e2eeTargetConfig& target);

// Runs the session's child with this process's standard streams and waits for
// it; an exit status other than 0 is "exit status <n>". For the link target
// the password file is made before and removed after the child, and the
// program must be a regular file that is not a link (ErrSidecarUnavailable).
// Every copy of an inline password in `session` is wiped before returning.
// While the child runs, SIGINT and SIGQUIT do not end this process (the
// terminal sends them to the child too, which decides), and SIGTERM and
// SIGHUP are passed on to the child (to its process group when it leads one),
// so the session's files are still removed when the child ends; signals this
// process was started with ignored stay ignored, and programs started
// meanwhile keep their default action. The child is killed (SIGKILL) when
// this process dies.
base::Error startSession(const std::string& nativeSessionPath, sessionConfig& session, bool console,
                         const PackageLayout& package);

// Starts `argv` (argv[0] a path) with `environment` and this process's
// standard streams and waits for it: no error for exit status 0, else
// "exit status <n>" (or the signal that ended it, or the start failure).
base::Error RunAndWait(const std::vector<std::string>& argv,
                       const std::vector<std::string>& environment);

// The same with this process's own environment.
base::Error RunAndWaitInherited(const std::vector<std::string>& argv);

// `text` in double quotes, with backslash escapes for quotes, backslashes,
// control characters and bytes that are not UTF-8.
std::string Quote(std::string_view text);

}  // namespace platformhost
