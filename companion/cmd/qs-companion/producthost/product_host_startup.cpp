#include "companion/cmd/qs-companion/producthost/product_host_state.h"

#include <cctype>

#include "companion/cmd/qs-companion/commandbase/build_identity.h"
#include "companion/cmd/qs-companion/commandbase/connection_lifecycle.h"
#include "companion/cmd/qs-companion/commandbase/console_io.h"
#include "companion/cmd/qs-companion/commandbase/flags.h"
#include "companion/cmd/qs-companion/producthost/product_host_command.h"
#include "companion/cmd/qs-companion/producthost/product_host_policy.h"
#include "companion/cmd/qs-companion/producthost/product_host_setup.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/internal/platform/console.h"

namespace producthost {
namespace {

constexpr int kDefaultLANPort = 47641;

// Steps 1 and 2.
base::Error ParseFlags(std::span<const std::string> args, commandbase::FdOutput& out,
                       productHostFlags& f, std::string_view artifactSet) {
  commandbase::FlagSet flags("product-host", &out);
  flags.String("native-manifest", &f.manifest, "", "hash-bound bundled native runtime manifest");
  flags.Bool("lan", &f.lan, false, "explicitly enable direct LAN at startup");
  flags.String("lan-bind", &f.lanBind, "", "LAN listen address; empty means all local interfaces");
  flags.Int("lan-port", &f.lanPort, kDefaultLANPort, "direct LAN TCP port");
  flags.String(
      "security-relay", &f.securityRelay, "",
      "incoming Security-Relay: auto or fixed host:port; empty reuses the saved choice (no "
      "fallback)");
  if (base::Error err = flags.Parse(args)) return err;
  const bool portValid = f.lanPort >= 1 && f.lanPort <= 65535;
  if (!flags.Args().empty() || f.manifest.empty() ||
      !nativepackage::validProductSHA256(artifactSet) || !portValid) {
    return ErrProductHostManifest;
  }
  f.port = static_cast<std::uint16_t>(f.lanPort);
  return {};
}

base::Result<std::string> ReadLine(commandbase::LineReader& reader,
                                   const productHostSignals& signals) {
  if (base::Error err = signals.WaitInput(reader)) return base::Fail(err);
  return reader.ReadLine();
}

base::Result<std::string> ReadExitPolicy(commandbase::LineReader& reader,
                                         const productHostSignals& signals,
                                         commandbase::FdOutput& out) {
  out << "After the last authenticated Companion connection ends:\n"
      << "  A  End Companion\n"
      << "  B  Park remote access; press P locally to resume\n"
      << "  C  Keep ready for new connections (default)\n"
      << "Confirm A, B or C: " << std::flush;
  base::Result<std::string> line = ReadLine(reader, signals);
  if (!line) return line;
  std::string answer(commandbase::TrimSpace(*line));
  for (char& c : answer) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (answer.empty() || answer == "C") return std::string(commandbase::kExitPolicyWait);
  if (answer == "A") return std::string(commandbase::kExitPolicyEnd);
  if (answer == "B") return std::string(commandbase::kExitPolicyPark);
  return base::Fail(ErrExitPolicyNotConfirmed);
}

}  // namespace

base::Result<base::WallTime> productHostRun::maintenanceTime() const {
  return companion->product->MaintenanceTime();
}

std::string productHostRun::runRoot() const { return companion->product->RunRoot(); }

base::Error startProductHostRun(productHostRun& r, std::span<const std::string> args, int input,
                                commandbase::LineReader& reader, commandbase::FdOutput& out) {
  // 1, 2. Take the build's artifact set and parse the flags.
  r.artifactSet = std::string(commandbase::buildIdentity().artifactSet);
  if (base::Error err = ParseFlags(args, out, r.flags, r.artifactSet)) return err;
  // 3, 4. Require a readable console and arm the signals.
  if (!platform::ConsoleModeReadable(input)) return ErrProductHostTerminal;
  r.signals = r.setup->armSignals();
  // 5, 6. Verify the native package and find the package root.
  base::Result<nativepackage::VerifiedProductNativePackage> verified =
      r.setup->verifyPackage(r.flags.manifest, r.artifactSet);
  if (!verified) return verified.error();
  r.package = std::move(*verified);
  base::Result<std::string> root = r.setup->packageRoot();
  const bool firstStart = !root || commandbase::localFirstStart(*root);
  // 7. Read the vault passphrase without echo.
  out << "Vault passphrase: " << std::flush;
  base::Error readErr = platform::WithoutEcho(input, [&]() -> base::Error {
    if (base::Error err = r.signals->WaitInput(reader)) return err;
    base::Result<base::SecretBytes> line = reader.ReadSecretLine();
    if (!line) return line.error();
    r.options.passphrase = std::move(*line);
    return {};
  });
  out << "\n" << std::flush;
  if (readErr) return readErr;
  // 8. On a first start, ask the companion's display name.
  auto askIdentity = [&](std::string& realmAnswer, std::string& nameAnswer) -> base::Error {
    out << "Companion realm: " << r.package.productRealm << "\n"
        << "Companion display name: " << std::flush;
    base::Result<std::string> name = ReadLine(reader, *r.signals);
    if (!name) return name.error();
    realmAnswer = r.package.productRealm;
    nameAnswer = std::move(*name);
    return {};
  };
  if (firstStart) {
    if (base::Error err = askIdentity(r.options.realm, r.options.displayName)) return err;
  }
  // 9. Ask the Security-Relay unless the flag gave one.
  if (r.flags.securityRelay.empty()) {
    out << "Incoming Internet connections: auto asks the Registry; a fixed host:port never falls "
           "back.\n"
        << "Security-Relay [Enter: keep saved choice, initially auto]: " << std::flush;
    base::Result<std::string> relay = ReadLine(reader, *r.signals);
    if (!relay) return relay.error();
    r.options.securityRelay = std::string(commandbase::TrimSpace(*relay));
  } else {
    r.options.securityRelay = r.flags.securityRelay;
  }
  // 10. Open the companion.
  if (!root) return root.error();
  r.options.keepWaiting = true;
  r.options.cooperativePilot = true;
  commandbase::localCompanionOptions open;
  open.passphrase = r.options.passphrase.Clone();
  open.realm = r.options.realm;
  open.displayName = r.options.displayName;
  open.keepWaiting = true;
  open.cooperativePilot = true;
  open.securityRelay = r.options.securityRelay;
  open.askNewIdentity = askIdentity;
  base::Result<std::unique_ptr<commandbase::runningCompanion>> running =
      r.setup->openCompanion(*root, std::move(open));
  if (!running) return running.error();
  r.companion = std::move(*running);
  // 11. Require the package's realm.
  if (r.companion->identity.Realm.text() != r.package.productRealm) return ErrProductHostRealm;
  // 12. Require the cooperative pilot exactly when more than one attachment is allowed.
  if (!productHostPolicyConsistent(r.companion->product->runtime().get()))
    return ErrProductHostPolicy;
  // 13, 14. Ask the exit policy and make the connection lifecycle.
  base::Result<std::string> policy = ReadExitPolicy(reader, *r.signals, out);
  if (!policy) return policy.error();
  base::Result<std::shared_ptr<commandbase::connectionLifecycle>> lifecycle =
      commandbase::newConnectionLifecycle(*policy);
  if (!lifecycle) return lifecycle.error();
  r.lifecycle = *lifecycle;
  return {};
}

}  // namespace producthost
