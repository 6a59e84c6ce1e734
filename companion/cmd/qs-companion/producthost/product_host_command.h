// The "product-host" command: the companion as a console product host on an
// interactive terminal.
//
//   qs-companion product-host --native-manifest PATH [--lan] [--lan-bind ADDR]
//                             [--lan-port N] [--security-relay auto|HOST:PORT]
//
// Set-up: the flags, the terminal, the packaged runtime verified, the
// passphrase read without echo (wiped when the command ends), on a first
// start the realm of the signed package shown (never typed) and a display
// name asked, the relay choice, the package opened, the identity's realm and
// the controller policy checked, the exit policy confirmed; then the console,
// the start-up display, the offer's first hour, the LAN control and the loop
// (product_host_loop.h) until the host context ends. Shutdown runs in the
// reverse order for whatever was set up, on every way out.
//
// Signals: SIGINT, SIGTERM and SIGHUP (a closed terminal) all end the run in
// order; they are blocked in every thread (blockProductHostSignals, called by
// the entry before any thread starts) and one thread takes them with sigwait
// and cancels the host context, so the passphrase is wiped and the package
// closed whichever way the run ends.
//
// Ends: Q or the exit policy's end print "Telvora Companion ended locally."
// and succeed; a yield to a new Mobile start prints "Parked Companion handed
// its local instance to a new Mobile start." and succeeds; a signal or the end
// of input returns the host context's cancellation (status 1).
#pragma once

#include <span>
#include <string>

#include "base/error.h"

namespace commandbase {
class FdOutput;
}  // namespace commandbase

namespace instancelease {
class canonicalInstanceLease;
}  // namespace instancelease

namespace producthost {

inline const base::FixedError ErrProductHostManifest{
    "product-host requires its build-bound native runtime manifest"};
inline const base::FixedError ErrProductHostTerminal{
    "product-host requires an interactive local terminal"};
inline const base::FixedError ErrProductHostRealm{
    "portable Companion identity realm does not match the signed package"};
inline const base::FixedError ErrProductHostPolicy{
    "product-host controller policy is inconsistent"};
inline const base::FixedError ErrExitPolicyNotConfirmed{"Companion exit policy was not confirmed"};

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread; threads started
// afterwards inherit the mask.
void blockProductHostSignals();

class productHostSetup;

// The command over `setup` (product_host_setup.h); the caller has blocked the
// signals. `args` are the arguments after the command word.
base::Error runProductHostWith(productHostSetup& setup, std::span<const std::string> args,
                               int input, commandbase::FdOutput& out);

// The command over the program's own set-up; `lease` may be null.
base::Error runProductHostOwned(std::span<const std::string> args, int input,
                                commandbase::FdOutput& out,
                                instancelease::canonicalInstanceLease* lease);

}  // namespace producthost
