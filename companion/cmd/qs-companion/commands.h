// The program's entry and its command table.
//
//   qs-companion                     a local portable start on a terminal,
//                                    else the help
//   qs-companion -h | help | --help  the help
//   qs-companion version             "0.1.0-development"
//   qs-companion console [--native-manifest PATH]
//   qs-companion update-check [--store DIR]
//   qs-companion registry-time --native-manifest PATH [--owner-time-file PATH]
//   qs-companion mobile-secure-consent --native-manifest PATH --timeout-ms N
//   qs-companion mobile-customer-window --native-manifest PATH
//                                    (mobile_consent_commands.h)
//   qs-companion developer-web-ui [--listen ADDR] [--no-open] [--native-manifest PATH]
//                                    (developer_page.h)
//
//   qs-companion product-host --native-manifest PATH [...]
//                                    (product_host_command.h)
//   qs-companion mobile-product-host --native-manifest PATH --session-root DIR [...]
//                                    (mobile_product_host_command.h; the entry
//                                    runs it before anything else, with an
//                                    instance taken as a Mobile start, and
//                                    prints its failure as a product
//                                    connection failure)
//
// A start without arguments, "console" and "product-host" take the per-user instance lease
// first (instance_lease.h): a second start of the same build asks the running
// one to reopen its surface, prints "Telvora Companion is already running;
// its existing window was reopened." and ends with status 0. Every other
// command runs without a lease. "update-check" and "registry-time" need what
// the portable package provides (the packaged release, the packaged registry
// trust), which this build does not open yet: after their own checks they
// report the check or the time unavailable. Unknown words answer "unknown
// qs-companion command". Every failure is printed once, by the entry, as "qs-companion:",
// a blank and the error on standard error, with exit status 1; success, the
// help, "version", a reopened instance and quitting the local start end with
// status 0.
//
// The local portable start (runTTY) reads every answer, the passphrase
// included, through one 4096-byte line reader; the passphrase is read with
// echo off (restored on every way out, also on SIGINT, SIGTERM and SIGHUP),
// kept in secret storage and wiped when the command ends. It opens the
// portable package beside the program, prints the companion's identity and
// the build identity and keeps the package open until Q.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cmd/qs-companion/commandbase/console_io.h"
#include "companion/cmd/qs-companion/instancelease/instance_lease.h"

namespace qscompanion {

inline const base::FixedError ErrUnknownCommand{"unknown qs-companion command"};
inline const base::FixedError ErrInvalidConsoleArguments{"invalid console arguments"};
inline const base::FixedError ErrInteractiveTerminalRequired{"interactive terminal required"};
inline const base::FixedError ErrLocalOutputTerminalRequired{"local output terminal required"};
inline const base::FixedError ErrNoConnectionStarted{"no connection was started"};
inline const base::FixedError ErrConsoleManifestRequired{
    "console product Host requires its build-bound native runtime manifest"};

inline constexpr std::string_view kReopenedLine =
    "Telvora Companion is already running; its existing window was reopened.";

// True when `fd` is a terminal (its mode can be read).
bool terminalOutput(int fd);

// The six help lines.
void printTTYHelp(std::ostream& out);

// The local portable start on the terminal `input`: the menu, the
// passphrase, on a first start the realm and display name, then the package
// beside the program opened (openLocalCompanion, local_companion.h) with
// keep waiting and the cooperative pilot on, the identity and build lines,
// and the wait for Q. The package is closed and the passphrase wiped on
// every way out. `manifestPath` may be empty; a non-empty one is verified
// against the artifact set, and after the identity lines the console is
// handed to the temporary OPAQUE menu (temporary_opaque_console.h) in place
// of the wait for Q.
base::Error runTTY(int input, commandbase::FdOutput& out, std::string_view manifestPath);

// The command table: `args` are the arguments after the program name.
base::Error runWithLease(std::span<const std::string> args, int input, commandbase::FdOutput& out,
                         instancelease::canonicalInstanceLease* lease);

// The process entry: returns the exit status.
int companionMain(int argc, char** argv);

}  // namespace qscompanion
