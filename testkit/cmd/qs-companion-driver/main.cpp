// qs-companion-driver: a portable companion package opened by a test as a real
// process, serving the direct LAN host or product attempts whose prompts the
// test answers.
//
//   qs-companion-driver ROOT --core-manifest PATH --core-manifest-sha256 HEX
//                       --core-run-root DIR [--embedded FILE] [--consent-at-ms MS] MODE
//   MODE:  lan HOST PORT PASSWORD   the direct LAN host (PASSWORD: 48 hex digits)
//          product                  product attempts (prepare, "copy-text ...", run)
//
// Standard input: the package passphrase first, then one command a line:
//   allow | deny     the answer to the prompt shown last
//   status           prints "opaque-setup-id HEX" (the companion's newest
//                    stored OPAQUE setup, or a fresh one while none is stored)
//   close            closes the host (product: ends a run under way and waits
//                    for it) and the package, prints "closed", exits 0
// The end of standard input counts as "close".
// Product mode only:
//   prepare          prepares a product connection; prints "copy-text TEXT",
//                    "relay-address HOST:PORT", then "issuance-record ..." and
//                    "prepared", or "prepare-failed TEXT"
//   run              one product attempt over the prepared connection, in the
//                    background; prints "run-started", then as it goes
//                    "relay-open", "route-published", the prompts,
//                    "authenticated", and last "run-ended ok" or
//                    "run-ended error TEXT" ("run-failed busy" while one runs)
//   issuance         prints "issuance-record absent" or "issuance-record
//                    state=STATE id=HEX epoch=N revision=N reason=REASON"
//                    (reason "-" while not terminal)
//   status2          prints "status2-records N": the status-2 recovery
//                    records the vault holds
//
// The package is opened at ROOT (its vault made when absent) with the
// companion identity {"test.realm", 123456789, "Front desk"} made on first
// use. The product release admitting peers is the trust factory's
// "qs-companion" release (the keys any test recreates from their names);
// --embedded puts the embedded product values of FILE in force, one
// "name value" line each: profile, build-id, channel, manifest-envelope,
// bundle-envelope, registry-endpoint-id, release-claim,
// release-manifest-sha256, test-trust (0 or 1). The host's Caller is the
// native caller over the verified test package of the --core options. The
// run consent is authorised at --consent-at-ms (else the driver's start) for
// two hours.
//
// Prints, one "name value" line each:
//   companion-binding HEX        the companion binding (CBOR)
//   grant-digest HEX             the effective grant digest of the run's consent
//   listening ADDRESS            the direct LAN host's address; "ready" follows
//   ready                        product mode: commands are read from now on
//   join-prompt sas=S agent=ID grant=HEX     a Join waits for "allow" or "deny"
//   join-prompt-closed           the companion ended the Join its prompt asked
//                                about before an answer came (it takes none)
//   login-prompt agent=ID grant=HEX          a Login waits likewise
//   login-prompt-closed          the companion ended the Login its prompt
//                                asked about before an answer came
//   authenticated / disconnected             an application channel's start and end
//   protocol-error CODE [CAUSE]  what the protocol host reported
//   error TEXT                   a failure (then exit status 1)
// Every value printed is one the companion made or checked (digits, hex,
// fixed codes, its own copy text); peer-supplied text is never printed, and
// error texts are escaped to printable ASCII on their one line.
// Exit status 0 after "close", 1 on a failure, 2 for a bad argument.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "companion/cmd/qs-companion/nativesession/native_caller.h"
#include "companion/cmd/qs-companion/nativesession/sessions.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionruntime/testing/embedded_product_values.h"
#include "companion/cspfeature/gate.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/cspwire/cbor.h"
#include "testkit/cmd/qs-companion-driver/driver_commands.h"
#include "testkit/cmd/qs-companion-driver/driver_modes.h"
#include "testkit/cmd/qs-companion-driver/driver_output.h"

using namespace qsdriver;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRealm = "test.realm";
constexpr std::uint32_t kPublicID = 123456789;
constexpr std::string_view kDisplayName = "Front desk";

int Usage() {
  std::fprintf(stderr,
               "usage: qs-companion-driver ROOT --core-manifest PATH --core-manifest-sha256 HEX"
               " --core-run-root DIR [--embedded FILE] (lan HOST PORT PASSWORD | product)\n");
  return 2;
}

// The embedded values of FILE; the texts live as long as the program.
std::optional<cspproducttrust::EmbeddedProductValues> ReadEmbedded(const std::string& path) {
  static std::map<std::string, std::string> texts;
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    auto space = line.find(' ');
    if (space == std::string::npos) return std::nullopt;
    texts[line.substr(0, space)] = line.substr(space + 1);
  }
  for (const char* name : {"profile", "build-id", "channel", "manifest-envelope", "bundle-envelope",
                           "registry-endpoint-id", "release-claim", "release-manifest-sha256"})
    if (!texts.count(name)) return std::nullopt;
  return cspproducttrust::EmbeddedProductValues{
      texts["profile"],          texts["build-id"],
      texts["channel"],          texts["manifest-envelope"],
      texts["bundle-envelope"],  texts["registry-endpoint-id"],
      texts["release-claim"],    texts["release-manifest-sha256"],
      texts["test-trust"] == "1"};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string root = argv[1];
  std::string coreManifest, coreManifestSHA256, coreRunRoot, embeddedFile, mode, host, password;
  long port = -1;
  long long consentAtMS = 0;
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--core-manifest" && hasValue) {
      coreManifest = argv[++i];
    } else if (arg == "--core-manifest-sha256" && hasValue) {
      coreManifestSHA256 = argv[++i];
    } else if (arg == "--core-run-root" && hasValue) {
      coreRunRoot = argv[++i];
    } else if (arg == "--consent-at-ms" && hasValue) {
      consentAtMS = std::atoll(argv[++i]);
      if (consentAtMS <= 0) return Usage();
    } else if (arg == "--embedded" && hasValue) {
      embeddedFile = argv[++i];
    } else if (arg == "lan" && i + 3 < argc && mode.empty()) {
      mode = "lan";
      host = argv[++i];
      port = std::atol(argv[++i]);
      password = argv[++i];
      if (port < 0 || port > 65535) return Usage();
    } else if (arg == "product" && mode.empty()) {
      mode = "product";
    } else {
      return Usage();
    }
  }
  if (mode.empty() || coreManifest.empty() || coreManifestSHA256.empty() || coreRunRoot.empty())
    return Usage();
  // A peer that goes away fails a write instead of ending the program.
  ::signal(SIGPIPE, SIG_IGN);

  std::optional<cspproducttrust::EmbeddedProductValues> embedded;
  if (!embeddedFile.empty()) {
    embedded = ReadEmbedded(embeddedFile);
    if (!embedded) return Fail("embedded values", base::Error::Fixed("unreadable"));
  }
  std::optional<cspcompanionruntime::testing::ScopedEmbeddedProductValues> embeddedScope;
  if (embedded) embeddedScope.emplace(*embedded);

  std::string passphrase;
  if (!std::getline(std::cin, passphrase)) return Fail("passphrase", base::Error::Fixed("missing"));

  const cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  csplocalpackage::LocalPackageConfig config;
  config.Gate = &gate;
  config.Root = root;
  config.Passphrase = std::move(passphrase);
  config.CreateVault = true;
  auto pkg = csplocalpackage::OpenLocalPackage(std::move(config));
  if (!pkg) return Fail("open", pkg.error());

  auto companion = cspcompanionrecords::EnsureCompanionIdentity(
      (*pkg)->vault(), (*pkg)->authority().get(), cspidentity::Realm(std::string(kRealm)),
      cspidentity::PublicID(kPublicID), kDisplayName);
  if (!companion) return Fail("companion identity", companion.error());
  auto encoded = cspwire::Marshal(*companion);
  if (!encoded) return Fail("companion identity", encoded.error());
  Print("companion-binding " + Hex(*encoded));

  // Shared with the reader, which may outlive main while it waits for input.
  auto commandsOwner = std::make_shared<Commands>();
  std::thread([commandsOwner] {
    std::string line;
    while (std::getline(std::cin, line)) commandsOwner->Push(line);
    commandsOwner->End();
  }).detach();

  auto closePackage = [&] {
    if (base::Error err = (*pkg)->Close()) return Fail("close", err);
    return 0;
  };

  nativesession::productNativeCallerConfig callerConfig;
  callerConfig.RunRoot = coreRunRoot;
  callerConfig.Manifest = coreManifest;
  callerConfig.ManifestHash = coreManifestSHA256;
  callerConfig.Capabilities = nativesession::productNativeCategories();
  callerConfig.Now = [] { return base::SystemWallClock().Now(); };
  // Past the consent's two hours, which bound every session's window.
  auto expires = base::SystemWallClock().Now().Add(3h);
  if (!expires) return Fail("caller", expires.error());
  callerConfig.ExpiresAt = *expires;
  auto caller = nativesession::productNativeSessions::New(callerConfig);

  auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  if (consentAtMS > 0)
    now = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::milliseconds(consentAtMS));

  DriverRun run;
  run.pkg = pkg->get();
  run.companion = &*companion;
  run.commands = commandsOwner;
  run.caller = caller;
  run.closeCaller = [caller] { (void)caller->Close(); };
  run.now = now;
  run.closePackage = closePackage;
  if (mode == "product") return RunProduct(run);
  return RunDirectLAN(run, host, port, password);
}
