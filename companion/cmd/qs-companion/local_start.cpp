// The local portable start: the menu, the passphrase without echo and, on a
// first start, the realm and display name, then the package and its
// identity until Q.
#include <string>

#include "companion/cmd/qs-companion/commandbase/build_identity.h"
#include "companion/cmd/qs-companion/commandbase/local_companion.h"
#include "companion/cmd/qs-companion/commands.h"
#include "companion/cmd/qs-companion/identity_printout.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cmd/qs-companion/productconsole/temporary_opaque_console.h"
#include "companion/internal/platform/console.h"
#include "companion/portableroot/portableroot.h"

namespace qscompanion {
namespace {

bool IsQuit(std::string_view line) {
  const std::string_view t = commandbase::TrimSpace(line);
  return t == "q" || t == "Q";
}

// After the open: the identity, then the wait for Q.
base::Error serveLocalStart(commandbase::LineReader& reader, commandbase::FdOutput& out,
                            std::string_view manifestPath,
                            const commandbase::runningCompanion& running) {
  printIdentity(out, running.identity);
  // A manifest start hosts no product connections: it hands the console to
  // the temporary OPAQUE menu.
  if (!manifestPath.empty())
    return productconsole::runTemporaryOPAQUEConsole(reader, out, running, manifestPath);
  out << "Local stop: type Q and Return. No controller is authorized by this start alone.\n"
      << std::flush;
  for (;;) {
    base::Result<std::string> line = reader.ReadLine();
    if (!line) return line.error();
    if (IsQuit(*line)) return {};
  }
}

}  // namespace

base::Error runTTY(int input, commandbase::FdOutput& out, std::string_view manifestPath) {
  commandbase::LineReader reader(input);
  out << "Telvora Companion \u2014 local portable start\n";
  commandbase::printBuildIdentity(out);
  out << "1  Unlock/start locally\n"
      << "Q  Quit without starting\n"
      << "> " << std::flush;
  base::Result<std::string> choice = reader.ReadLine();
  if (!choice) return choice.error();
  if (IsQuit(*choice)) return {};
  if (commandbase::TrimSpace(*choice) != "1") return ErrNoConnectionStarted;

  base::Result<std::string> root = portableroot::Current();
  if (!root) return root.error();
  if (!manifestPath.empty()) {
    const std::string_view artifactSet = commandbase::buildIdentity().artifactSet;
    if (!nativepackage::validProductSHA256(artifactSet)) return ErrConsoleManifestRequired;
    auto verified = nativepackage::verifyProductNativePackage(manifestPath, artifactSet);
    if (!verified) return verified.error();
  }
  const bool firstStart = commandbase::localFirstStart(*root);

  commandbase::localCompanionOptions options;  // its passphrase is wiped on every way out
  out << "Vault passphrase: " << std::flush;
  base::Error readErr = platform::WithoutEcho(input, [&]() -> base::Error {
    base::Result<base::SecretBytes> line = reader.ReadSecretLine();
    if (!line) return line.error();
    options.passphrase = std::move(*line);
    return {};
  });
  out << "\n" << std::flush;
  if (readErr) return readErr;

  auto askIdentity = [&](std::string& realmAnswer, std::string& nameAnswer) -> base::Error {
    out << "Identity realm (for example companion.example.org): " << std::flush;
    base::Result<std::string> realm = reader.ReadLine();
    if (!realm) return realm.error();
    out << "Companion display name: " << std::flush;
    base::Result<std::string> name = reader.ReadLine();
    if (!name) return name.error();
    realmAnswer = std::move(*realm);
    nameAnswer = std::move(*name);
    return {};
  };
  if (firstStart) {
    if (base::Error err = askIdentity(options.realm, options.displayName)) return err;
  }
  options.askNewIdentity = askIdentity;
  options.keepWaiting = true;
  options.cooperativePilot = true;

  base::Result<std::unique_ptr<commandbase::runningCompanion>> running =
      commandbase::openLocalCompanion(*root, std::move(options));
  if (!running) return running.error();
  // Closed on every way out from here; a failed close is the command's
  // error when nothing else went wrong.
  base::Error err = serveLocalStart(reader, out, manifestPath, **running);
  base::Error closeErr = (*running)->Close();
  return err ? err : closeErr;
}

}  // namespace qscompanion
