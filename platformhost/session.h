// The private session descriptor and the native session file.
//
// A session descriptor is one JSON object (classic rules) naming at least
// "endpoint", "token", "session_id" and "workspace"; every member is kept and
// written back into the native session file that the child reads, with
// "workspace" resolved, "platform_host" added and, for a Mobile session
// (a "mobile_companion_e2ee" object), the companion build and the Mobile
// product host's inputs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/classic_json.h"
#include "base/error.h"
#include "base/random.h"

namespace platformhost {

// The session descriptor, held as read.
using sessionConfig = base::ClassicObject;

inline const base::FixedError ErrDescriptorUnbounded{
    "session descriptor must be a bounded regular file"};
inline const base::FixedError ErrWorkspaceOutside{
    "workspace must remain inside the private session directory"};
inline const base::FixedError ErrWorkspaceEscapes{
    "resolved workspace escapes the private session directory"};
inline const base::FixedError ErrArtifactDeliveryInvalid{
    "canonical Companion artifact delivery is invalid"};
inline const base::FixedError ErrExitPolicyInvalid{"Companion exit policy is invalid"};

inline constexpr std::size_t kDescriptorMaxBytes = 65536;
inline constexpr const char* kDisplayName = "Telvora Companion";

// The files of the package root (the directory of the running executable).
struct PackageLayout {
  std::string root;
  std::string companion;    // "qs-companion"
  std::string manifest;     // "QS_NATIVE_RUNTIME.json"
  std::string interpreter;  // "runtime/bin/python3"
  std::string core;         // "core/quorvel_stack_companion.py"
  std::string sidecar;      // "bin/qs-e2ee"
  std::string ocr;          // "platform/linux_ocr"

  static PackageLayout At(const std::string& root);
};

// The directory of realpath("/proc/self/exe").
base::Result<std::string> executableRoot();

// Reads the descriptor: a regular file, not a link, of at most 65536 bytes,
// owned by this user and not writable by group or others, in a directory of
// the same kind (it names an endpoint, a token and a workspace): else
// ErrDescriptorUnbounded. Then one JSON object whose "endpoint", "token",
// "session_id" and "workspace" are non-empty strings, checked in this order:
// else "session <name> missing".
base::Result<sessionConfig> readSession(const std::string& descriptorPath);

// Resolves "workspace" (absolute, or relative to the descriptor's directory)
// inside the descriptor's directory, creates its missing directories (0700)
// one by one below the resolved directory without leaving it through a link,
// and replaces "workspace" by the resolved absolute path, which it returns.
// Errors: ErrWorkspaceOutside (lexically outside), ErrWorkspaceEscapes
// (outside once links are resolved), or the system's failure.
base::Result<std::string> resolveSessionWorkspace(const std::string& descriptorPath,
                                                  sessionConfig& session);

// 32 random bytes as unpadded base64url (43 characters).
std::string randomToken(base::Random& random);

// "native-session-" / "agent-password-" names: the Unix time in nanoseconds,
// base 36 (digits and lower-case letters).
std::string UnixNanosBase36();

// Writes the native session file into the descriptor's directory and returns
// its path: "platform_host" {"endpoint": "tcp://127.0.0.1:<port>", "token"};
// for a Mobile session also "sidecar_path", "companion_build" and, when the
// manifest carries product trust, "mobile_product_host". The file is created
// exclusively (0600, no link followed), written whole and flushed; a failed
// file is removed. The encoded text is wiped after writing. Errors:
// ErrArtifactDeliveryInvalid, ErrExitPolicyInvalid, the build identity's
// errors, or the system's failure (a write or flush failure before a close
// failure). `manifestHook` runs inside the manifest's bounded read.
base::Result<std::string> writeRuntimeSessionFromPackage(
    const std::string& descriptorPath, sessionConfig& session, std::uint16_t port,
    const std::string& token, const PackageLayout& package,
    const std::function<void()>& manifestHook = {});

// The same with the package root of the running executable.
base::Result<std::string> writeRuntimeSession(const std::string& descriptorPath,
                                              sessionConfig& session, std::uint16_t port,
                                              const std::string& token);

// Creates `path` exclusively (0600, no link followed) and writes `text`
// without flushing; the file is removed when writing or closing fails.
base::Error WriteNewPrivateFile(const std::string& path, std::string_view text);

// True when the session is a Mobile session.
bool IsMobileSession(const sessionConfig& session);

}  // namespace platformhost
