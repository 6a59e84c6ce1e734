// The command table, the help and the "console" command's checks.
#include <unistd.h>

#include <iostream>
#include <string>

#include "companion/cmd/qs-companion/commandbase/build_identity.h"
#include "companion/cmd/qs-companion/commandbase/flags.h"
#include "companion/cmd/qs-companion/commandbase/packaged_registry_time.h"
#include "companion/cmd/qs-companion/commandbase/packaged_release_source.h"
#include "companion/cmd/qs-companion/commandbase/registry_time.h"
#include "companion/cmd/qs-companion/commands.h"
#include "companion/cmd/qs-companion/companiongui/developer_page.h"
#include "companion/cmd/qs-companion/companiongui/native_window.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_consent_commands.h"
#include "companion/cmd/qs-companion/producthost/product_host_command.h"
#include "companion/cmd/qs-companion/updatecheck/update_check.h"
#include "companion/internal/platform/console.h"

namespace qscompanion {
namespace {

base::Error runConsole(std::span<const std::string> args, int input, commandbase::FdOutput& out) {
  std::string manifest;
  commandbase::FlagSet flags("console", nullptr);
  flags.String("native-manifest", &manifest, "", "hash-bound bundled native runtime manifest");
  if (flags.Parse(args) || !flags.Args().empty()) return ErrInvalidConsoleArguments;
  if (!platform::ConsoleModeReadable(input)) return ErrInteractiveTerminalRequired;
  if (!terminalOutput(out.fd())) return ErrLocalOutputTerminalRequired;
  return runTTY(input, out, manifest);
}

}  // namespace

bool terminalOutput(int fd) { return platform::ConsoleModeReadable(fd); }

void printTTYHelp(std::ostream& out) {
  out << "Telvora Companion\n"
      << "No graphical session was detected; no connection was started.\n"
      << "Run this program in an interactive terminal and choose 'console', or start it in a "
         "graphical session.\n"
      << "Commands: console, product-host, update-check, version, help.\n"
      << "Development only: developer-web-ui.\n"
      << "Packaged headless start: console --native-manifest PATH_TO_QS_NATIVE_RUNTIME.json\n"
      << std::flush;
}

base::Error runWithLease(std::span<const std::string> args, int input, commandbase::FdOutput& out,
                         instancelease::canonicalInstanceLease* lease) {
  if (args.empty()) {
    if (platform::ConsoleModeReadable(input) && terminalOutput(out.fd())) {
      return runTTY(input, out, "");
    }
    printTTYHelp(out);
    return {};
  }
  const std::string& command = args[0];
  const std::span<const std::string> rest = args.subspan(1);
  if (command == "-h" || command == "help" || command == "--help") {
    printTTYHelp(out);
    return {};
  }
  if (command == "version") {
    out << commandbase::buildIdentity().version << "\n" << std::flush;
    return {};
  }
  if (command == "console") return runConsole(rest, input, out);
  if (command == "product-window") return companiongui::customerGUI(rest, lease);
  if (command == "product-host") return producthost::runProductHostOwned(rest, input, out, lease);
  if (command == "update-check") {
    commandbase::EmbeddedPackagedReleaseSource release;
    updatecheck::UpdateCheckEnvironment env;
    env.release = &release;
    return updatecheck::companionUpdateCheck(rest, out, env);
  }
  if (command == "developer-web-ui") return companiongui::runDeveloperWebUI(rest, out, std::cerr);
  if (command == "mobile-secure-consent")
    return mobilehost::runMobileSecureConsent(rest, input, out.fd());
  if (command == "mobile-customer-window")
    return mobilehost::runMobileCustomerRenderer(rest, input, out.fd());
  if (command == "registry-time") {
    commandbase::EmbeddedRegistryTimeSource source;
    commandbase::RegistryTimeEnvironment env;
    env.source = &source;
    return commandbase::runRegistryTimeQuery(rest, out, env);
  }
  return ErrUnknownCommand;
}

}  // namespace qscompanion
