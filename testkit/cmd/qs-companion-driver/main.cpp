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
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "companion/cmd/qs-companion/nativesession/native_caller.h"
#include "companion/cmd/qs-companion/nativesession/sessions.h"
#include "companion/cspbootstrap/bootstrap_testing.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/connection_info_publication.h"
#include "companion/cspcompanionrecords/connection_issuance_store.h"
#include "companion/cspcompanionrecords/product_opaque_setup.h"
#include "companion/cspcompanionrecords/status2_recovery_record.h"
#include "companion/cspcompanionruntime/direct_lan_start.h"
#include "companion/cspcompanionruntime/testing/embedded_product_values.h"
#include "companion/cspcontinuous/limit.h"
#include "companion/cspfeature/gate.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/cspsessionhosts/direct_lan_config.h"
#include "companion/cspsessionhosts/direct_lan_host.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "companion/cspsessionhosts/maintenance_grant.h"
#include "companion/cspsessionhosts/product_run_config.h"
#include "companion/cspsupervisor/consent_records.h"
#include "companion/cspvault/store.h"
#include "companion/cspwire/cbor.h"
#include "testkit/fake_product_runtime.h"
#include "testkit/local_package_lan_base.h"
#include "testkit/real_direct_lan_ports.h"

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

// `text` on one line: printable ASCII but the backslash kept, everything
// else as \xHH, so no text can forge or split a line.
std::string Escaped(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(char(c));
    } else {
      out += "\\x";
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

std::mutex outMu;
void Print(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int Fail(std::string_view what, const base::Error& err) {
  // Our own error texts only; a peer's bytes never reach them unescaped.
  Print("error " + std::string(what) + ": " + Escaped(err.Message()));
  return 1;
}

// The commands of standard input after the passphrase: answers queue for
// the prompt that waits, the rest are handled as they come.
class Commands {
 public:
  void Push(std::string line) {
    std::lock_guard lock(mu_);
    if (line == "close") {
      closed_ = true;
    } else if (line == "allow" || line == "deny") {
      answers_.push_back(line == "allow");
    } else {
      other_.push_back(std::move(line));
    }
    cv_.notify_all();
  }
  void End() { Push("close"); }

  // The next answer; none once the context ends or close comes first.
  std::optional<bool> Answer(const base::Context& ctx) {
    // The context's end wakes the wait; mu_ is never held across I/O, so the
    // timer thread may take it.
    base::ContextCallback woken = ctx.OnEnd([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::optional<bool> allow;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !answers_.empty() || closed_ || ctx.Done(); });
      if (!answers_.empty()) {
        allow = answers_.front();
        answers_.pop_front();
      }
    }
    // A callback that has started holds only `this`, which outlives it.
    woken.Detach();
    return allow;
  }
  // The next other command, or nullopt once close came.
  std::optional<std::string> Next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !other_.empty(); });
    if (!other_.empty()) {
      std::string line = std::move(other_.front());
      other_.pop_front();
      return line;
    }
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<bool> answers_;
  std::deque<std::string> other_;
  bool closed_ = false;
};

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

std::string Hex(base::ByteView bytes) { return base::ToHex(bytes); }

// The prompts, shown with what the companion computed or checked, answered
// by the next "allow" or "deny".
cspsessionhosts::LocalJoinConsent ConfirmJoin(std::shared_ptr<Commands> commands) {
  return [commands](const base::Context& ctx, const cspsessionhosts::JoinConsentPrompt& prompt) {
    Print("join-prompt sas=" + prompt.SAS +
          " agent=" + std::to_string(prompt.Offer.AgentPublicID.value()) +
          " grant=" + Hex(prompt.Offer.EffectiveGrantDigest));
    const std::optional<bool> answer = commands->Answer(ctx);
    // The companion ended the Join while it was asked (its controller left).
    if (!answer && ctx.Done()) Print("join-prompt-closed");
    const bool allow = answer.value_or(false);
    base::Error chosen;
    if (allow && prompt.Access) chosen = prompt.Access->Select(true, "view");
    return std::tuple<std::string, std::string, bool, base::Error>{prompt.SAS, "numeric_comparison",
                                                                   allow, chosen};
  };
}
cspsessionhosts::LocalLoginConsent ConfirmLogin(std::shared_ptr<Commands> commands) {
  return [commands](const base::Context& ctx, const cspsessionhosts::LoginConsentPrompt& prompt) {
    Print("login-prompt agent=" + std::to_string(prompt.Candidate.ControllerPublicID) +
          " grant=" + Hex(prompt.Candidate.EffectiveGrantHash));
    const std::optional<bool> answer = commands->Answer(ctx);
    // The companion ended the Login while it was asked (its controller left).
    if (!answer && ctx.Done()) Print("login-prompt-closed");
    const bool allow = answer.value_or(false);
    base::Error chosen;
    if (allow && prompt.Access) chosen = prompt.Access->Select(true, "view");
    return std::tuple<bool, base::Error>{allow, chosen};
  };
}

// "opaque-setup-id HEX": the companion's newest stored OPAQUE setup (made
// when none is stored).
void PrintOpaqueSetup(csplocalpackage::LocalPackage& pkg, const cspidentity::Binding& companion) {
  auto setup = cspcompanionrecords::loadOrCreateProductServerSetup(pkg.vault(), companion);
  if (!setup) {
    Print("error status: " + Escaped(setup.error().Message()));
    return;
  }
  Print("opaque-setup-id " + Hex(base::ByteView(setup->ID.data(), setup->ID.size())));
  cspcompanionrecords::clearProductServerSetup(&*setup);
}

// "issuance-record ..." for the package's connection issuance record.
void PrintIssuance(csplocalpackage::LocalPackage& pkg) {
  auto loaded = pkg.issuance().load();
  if (!loaded) {
    Print("issuance-record error " + Escaped(loaded.error().Message()));
    return;
  }
  if (!loaded->exists) {
    Print("issuance-record absent");
    return;
  }
  const auto& r = loaded->record;
  Print("issuance-record state=" + Escaped(r.State) + " id=" + Hex(r.ConnectionInfoID.view()) +
        " epoch=" + std::to_string(r.OwnerEpoch) + " revision=" + std::to_string(r.Revision) +
        " reason=" + (r.TerminalReason.empty() ? std::string("-") : Escaped(r.TerminalReason)));
}

// "status2-records N": the status-2 recovery records in the vault.
void PrintStatus2(csplocalpackage::LocalPackage& pkg) {
  const cspvault::Purpose purpose{cspcompanionrecords::kStatus2RecoveryPurpose};
  std::size_t n = 0;
  const auto manifest = pkg.vault().Manifest();
  if (manifest.Entries)
    for (const auto& e : *manifest.Entries) n += e.Purpose == purpose;
  Print("status2-records " + std::to_string(n));
}

// Product attempts: one prepared connection and one run at a time, the run
// on a task of its own so that commands (answers above all) keep coming.
class ProductAttempts {
 public:
  ProductAttempts(csplocalpackage::LocalPackage& pkg, std::shared_ptr<Commands> commands,
                  std::shared_ptr<linkapi::Caller> caller,
                  cspcompanionrecords::MaintenanceInstant consentAt)
      : pkg_(pkg),
        commands_(std::move(commands)),
        caller_(std::move(caller)),
        consentAt_(consentAt) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~ProductAttempts() { Stop(); }

  // The consent's grant digest (the same for every run's configuration).
  base::Result<std::string> GrantDigest() const {
    auto config = Config();
    if (!config) return base::Fail(config.error());
    auto grant = cspsupervisor::EffectiveGrantDigest(config->Consent.CanonicalGrant);
    if (!grant) return base::Fail(grant.error());
    return Hex(*grant);
  }

  void Prepare() {
    auto publication = pkg_.PrepareProductConnection(base::Context::Background());
    if (!publication) {
      Print("prepare-failed " + Escaped(publication.error().Message()));
      return;
    }
    auto text = publication->CopyText();
    if (!text) {
      Print("prepare-failed " + Escaped(text.error().Message()));
      return;
    }
    // The copy text is the companion's own signed document in base64url.
    Print("copy-text " + Escaped(*text));
    Print("relay-address " + Escaped(publication->RelayAddress()));
    PrintIssuance(pkg_);
    Print("prepared");
  }

  void Run() {
    std::lock_guard lock(mu_);
    if (running_) {
      Print("run-failed busy");
      return;
    }
    if (runner_.joinable()) runner_.join();
    auto config = Config();
    if (!config) {
      Print("run-failed " + Escaped(config.error().Message()));
      return;
    }
    running_ = true;
    Print("run-started");
    runner_ = std::thread([this, config = std::move(*config), ctx = ctx_] {
      const base::Error err = pkg_.RunProductConnectionObserved(
          ctx,
          [] {
            Print("relay-open");
            return base::Error();
          },
          [] {
            Print("route-published");
            return base::Error();
          },
          [] {
            Print("authenticated");
            return base::Error();
          },
          config);
      Print(err ? "run-ended error " + Escaped(err.Message()) : std::string("run-ended ok"));
      std::lock_guard lock(mu_);
      running_ = false;
    });
  }

  // Ends a run under way and waits for it.
  void Stop() {
    cancel_();
    std::thread runner;
    {
      std::lock_guard lock(mu_);
      runner = std::move(runner_);
    }
    if (runner.joinable()) runner.join();
  }

 private:
  base::Result<cspsessionhosts::ProductRunConfig> Config() const {
    using namespace std::chrono_literals;
    return cspsessionhosts::NewMaintenanceProductRunConfig(
        consentAt_, consentAt_ + 2h, ConfirmJoin(commands_), ConfirmLogin(commands_), caller_);
  }

  csplocalpackage::LocalPackage& pkg_;
  std::shared_ptr<Commands> commands_;
  std::shared_ptr<linkapi::Caller> caller_;
  cspcompanionrecords::MaintenanceInstant consentAt_;
  // The runs' context, ended by Stop.
  base::Context ctx_;
  std::function<void()> cancel_;
  std::mutex mu_;
  bool running_ = false;
  std::thread runner_;
};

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
  Commands& commands = *commandsOwner;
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

  if (mode == "product") {
    int status = 0;
    {
      ProductAttempts attempts(**pkg, commandsOwner, caller, now);
      auto grant = attempts.GrantDigest();
      if (!grant) {
        (void)caller->Close();
        (void)closePackage();
        return Fail("consent", grant.error());
      }
      Print("grant-digest " + *grant);
      Print("ready");
      while (auto command = commands.Next()) {
        if (*command == "prepare") {
          attempts.Prepare();
        } else if (*command == "run") {
          attempts.Run();
        } else if (*command == "issuance") {
          PrintIssuance(**pkg);
        } else if (*command == "status2") {
          PrintStatus2(**pkg);
        } else if (*command == "status") {
          PrintOpaqueSetup(**pkg, *companion);
        } else {
          Print("error unknown command");
        }
      }
      attempts.Stop();
    }
    (void)caller->Close();
    if ((status = closePackage())) return status;
    Print("closed");
    return 0;
  }
  auto consent = testkit::FakeConsentBuilders().NewMaintenanceProductConsent(now, now + 2h);
  if (!consent) return Fail("consent", consent.error());
  auto grant = cspsupervisor::EffectiveGrantDigest(consent->CanonicalGrant);
  if (!grant) return Fail("consent", grant.error());
  Print("grant-digest " + Hex(*grant));

  cspbootstrap::testing::Material material;
  testkit::LocalPackageLANBase base(**pkg);
  testkit::RealDirectLANPorts ports(base);

  cspsessionhosts::DirectLANConfig lan;
  lan.Host = host;
  lan.Port = std::uint16_t(port);
  lan.TemporaryPassword = base::ToBytes(password);
  lan.Admission = std::make_shared<const cspproductadmission::Admission>(material.Companion());
  lan.Run.Consent = *consent;
  lan.Run.ConfirmJoin = ConfirmJoin(commandsOwner);
  lan.Run.ConfirmLogin = ConfirmLogin(commandsOwner);
  lan.Run.Caller = caller;
  auto lifetime = cspcontinuous::NewLimit(std::chrono::hours(1));
  if (!lifetime) return Fail("lifetime", lifetime.error());
  lan.Run.lifetime = *lifetime;
  lan.OnAuthenticated = [] {
    Print("authenticated");
    return base::Error();
  };
  lan.OnDisconnected = [] { Print("disconnected"); };

  auto started = cspcompanionruntime::StartDirectLAN(ports, base::Context::Background(), lan);
  if (!started) {
    (void)caller->Close();
    (void)closePackage();
    return Fail("direct LAN", started.error());
  }
  std::shared_ptr<cspsessionhosts::DirectLANHost> lanHost = *started;
  std::thread reports;
  if (auto* errors = lanHost->Errors()) {
    reports = std::thread([errors] {
      while (auto report = errors->Receive())
        Print("protocol-error " + Escaped(report->Code) +
              (report->Cause ? " " + Escaped(report->Cause.Message()) : std::string()));
    });
  }
  Print("listening " + lanHost->Address());
  Print("ready");

  while (auto command = commands.Next()) {
    if (*command == "status") {
      PrintOpaqueSetup(**pkg, *companion);
    } else {
      Print("error unknown command");
    }
  }

  lanHost->Close();
  if (reports.joinable()) reports.join();
  lanHost.reset();
  (void)caller->Close();
  if (int status = closePackage()) return status;
  Print("closed");
  return 0;
}
