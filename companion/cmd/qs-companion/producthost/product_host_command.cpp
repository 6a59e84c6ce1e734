#include "companion/cmd/qs-companion/producthost/product_host_command.h"

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <thread>

#include "base/context.h"
#include "base/sync.h"
#include "companion/cmd/qs-companion/commandbase/build_identity.h"
#include "companion/cmd/qs-companion/commandbase/build_variant.h"
#include "companion/cmd/qs-companion/commandbase/connection_lifecycle.h"
#include "companion/cmd/qs-companion/commandbase/exit_action_queue.h"
#include "companion/cmd/qs-companion/commandbase/flags.h"
#include "companion/cmd/qs-companion/commandbase/local_companion.h"
#include "companion/cmd/qs-companion/commandbase/packaged_release_source.h"
#include "companion/cmd/qs-companion/commandbase/receipt_directory.h"
#include "companion/cmd/qs-companion/commandbase/startup_progress.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cmd/qs-companion/nativesession/sessions.h"
#include "companion/cmd/qs-companion/productbootstrap/admission.h"
#include "companion/cmd/qs-companion/productconsole/product_console.h"
#include "companion/cmd/qs-companion/productconsole/product_console_writer.h"
#include "companion/cmd/qs-companion/producthost/product_attempt.h"
#include "companion/cmd/qs-companion/producthost/product_host_loop.h"
#include "companion/cmd/qs-companion/producthost/product_host_setup.h"
#include "companion/cmd/qs-companion/productlan/lan_errors.h"
#include "companion/cmd/qs-companion/productlan/product_lan_control.h"
#include "companion/cmd/qs-companion/productmedia/product_media.h"
#include "companion/cspcompanionruntime/direct_lan_start.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/package_ports.h"
#include "companion/cspsessionhosts/direct_lan_config.h"
#include "companion/cspsessionhosts/direct_lan_host.h"
#include "companion/internal/platform/console.h"

namespace producthost {
namespace {

constexpr int kDefaultLANPort = 47641;
constexpr auto kMaintenanceWindow = std::chrono::hours(8);
constexpr std::string_view kAccessLine =
    "Companion access: I shows lifecycle status; V shows ID and short password; M shows strong "
    "private details; L toggles direct LAN; P parks or resumes new connections; Q ends locally.\n";
constexpr std::string_view kEndedLocally = "Telvora Companion ended locally.\n";
constexpr std::string_view kYieldedLine =
    "Parked Companion handed its local instance to a new Mobile start.\n";

// The direct LAN host as the LAN control's listener.
class directLANListener final : public productlan::productLANListener {
 public:
  explicit directLANListener(std::shared_ptr<cspsessionhosts::DirectLANHost> host)
      : host_(std::move(host)) {}
  ~directLANListener() override { host_->Close(); }
  std::string Address() const override { return host_->Address(); }
  void Close() override { host_->Close(); }
  base::Context Done() const override { return host_->DoneContext(); }
  void Retire() override { host_->Retire(); }

 private:
  const std::shared_ptr<cspsessionhosts::DirectLANHost> host_;
};

// The LAN control as the console sees it.
class consoleLAN final : public productconsole::productLANControl {
 public:
  explicit consoleLAN(std::shared_ptr<productlan::productLANControl> lan) : lan_(std::move(lan)) {}
  base::Error toggle(const base::Context&) override { return lan_->toggle(); }
  productconsole::productLANStatus status() override {
    productlan::productLANLocalStatus s = lan_->localStatus();
    return {s.enabled, s.parked, s.address};
  }
  void showInvitation(e2ee::LocalTextWriter&) override { (void)lan_->showInvitation(); }
  bool show(e2ee::LocalTextWriter&) override { return lan_->show(); }

 private:
  const std::shared_ptr<productlan::productLANControl> lan_;
};

cspwormhole::Time InvitationTimeOf(base::WallTime t) {
  base::Result<std::int64_t> ns = t.UnixNanos();
  return ns ? cspwormhole::Time::FromUnixNanos(*ns) : cspwormhole::Time();
}

cspcompanionrecords::MaintenanceInstant InstantOf(base::WallTime t) {
  return cspcompanionrecords::MaintenanceInstant(
      std::chrono::nanoseconds(t.UnixNanos().value_or(0)));
}

struct productHostFlags {
  std::string manifest;
  bool lan = false;
  std::string lanBind;
  long lanPort = 0;
  std::string securityRelay;
  std::uint16_t port = 0;
};

// Everything one run sets up, in set-up order; the shutdown takes down what
// exists in the reverse order.
struct productHostRun {
  productHostFlags flags;
  std::string artifactSet;
  nativepackage::VerifiedProductNativePackage package;
  commandbase::localCompanionOptions options;  // the passphrase, wiped last
  productHostSetup* setup = nullptr;
  std::unique_ptr<productHostSignals> signals;
  std::unique_ptr<commandbase::runningCompanion> companion;
  std::shared_ptr<commandbase::connectionLifecycle> lifecycle;
  base::CancelableContext host;
  bool hostMade = false;
  std::atomic<bool> yielded{false};
  bool hookInstalled = false;
  std::shared_ptr<productconsole::productConsoleWriter> writer;
  std::shared_ptr<commandbase::Tracker> tracker;
  std::shared_ptr<productconsole::productConsole> console;
  std::function<void()> stopDisplay;
  std::shared_ptr<productHostWake> wake;
  std::shared_ptr<commandbase::exitActionQueue> exitActions;
  std::optional<productOffer> offer;
  std::shared_ptr<productlan::productLANControl> lan;
  std::shared_ptr<connectionEventQueue> events;
  std::shared_ptr<base::WaitGroup> workers;

  void cancelHost() {
    if (hostMade) host.cancel();
  }

  // Shutdown steps 1 to 9 for what exists.
  void Shutdown() {
    cancelHost();
    if (workers) (void)workers->Wait(base::Context::Background());
    cancelHost();
    if (lan) setup->closeLAN(*lan);
    if (offer) offer->ctx.cancel();
    if (stopDisplay) stopDisplay();
    if (console) console->Close();
    if (hookInstalled) (void)setup->setParkedYield(nullptr);
    cancelHost();
    if (signals) signals->Stop();
    if (companion) (void)setup->closeCompanion(*companion);
    options.passphrase = base::SecretBytes();
  }

  // The direct LAN start: called by the LAN control with its lock held, so
  // it only builds and starts.
  productlan::productLANOpened StartLAN(base::ByteView password, cspwormhole::Time& expiresAt);
};

productlan::productLANOpened productHostRun::StartLAN(base::ByteView password,
                                                      cspwormhole::Time& expiresAt) {
  csplocalpackage::LocalPackage& pkg = *companion->product;
  base::Result<base::WallTime> start = pkg.MaintenanceTime();
  if (!start) return {nullptr, {}, start.error()};
  base::Result<base::WallTime> end = start->Add(kMaintenanceWindow);
  if (!end) return {nullptr, {}, end.error()};
  expiresAt = InvitationTimeOf(*end);
  base::CancelableContext lanCtx = base::WithCancel(host.ctx);
  auto fail = [&](base::Error err) {
    lanCtx.cancel();
    return productlan::productLANOpened{nullptr, {}, std::move(err)};
  };
  commandbase::EmbeddedPackagedReleaseSource release;
  base::Result<cspproductadmission::Admission> admission =
      productbootstrap::packagedCompanionBootstrapAdmission(release, *start);
  if (!admission) return fail(admission.error());

  nativesession::productNativeCallerConfig callers;
  callers.RunRoot = pkg.RunRoot();
  callers.Manifest = flags.manifest;
  callers.ManifestHash = artifactSet;
  callers.ExpiresAt = *end;
  callers.Capabilities = productNativeCategories();
  callers.Now = [&pkg] { return pkg.MaintenanceTime().value_or(base::WallTime()); };
  std::shared_ptr<nativesession::productNativeSessions> sessions =
      nativesession::productNativeSessions::New(std::move(callers));
  auto failClosing = [&](base::Error err) {
    (void)sessions->Close();
    return fail(std::move(err));
  };
  cspapplication::MediaSignalHandler media =
      productmedia::productMediaSignalHandler({pkg.RunRoot()}, package);
  base::Result<cspsessionhosts::ProductRunConfig> run =
      cspsessionhosts::NewMaintenanceProductRunConfigWithConfirmationFactory(
          InstantOf(*start), InstantOf(*end),
          productLANConfirmationFactory(console, writer, lanCtx.ctx, package), sessions, {media});
  if (!run) return failClosing(run.error());
  base::Result<cspsessionhosts::ProductRunConfig> withReceipts =
      commandbase::withProductConnectionReceiptDirectory(*run);
  if (!withReceipts) return failClosing(withReceipts.error());

  cspsessionhosts::DirectLANConfig config;
  config.Host = flags.lanBind;
  config.Port = flags.port;
  config.TemporaryPassword.assign(password.begin(), password.end());
  config.Admission = std::make_shared<const cspproductadmission::Admission>(std::move(*admission));
  config.Run = console->tracker() ? withReceipts->WithStartupProgress(console->tracker())
                                  : std::move(*withReceipts);
  config.OnAuthenticated = [lifecycle = lifecycle] { return lifecycle->connected(); };
  config.OnDisconnected = [lifecycle = lifecycle, actions = exitActions, hostCtx = host.ctx] {
    base::Result<commandbase::connectionExitAction> action = lifecycle->disconnected();
    if (action && *action != commandbase::connectionExitAction::kNone)
      (void)actions->Put(hostCtx, *action);
  };
  auto ports = std::make_shared<csplocalpackage::packageDirectLANPorts>(pkg);
  base::Result<std::shared_ptr<cspsessionhosts::DirectLANHost>> started =
      cspcompanionruntime::StartDirectLAN(*ports, lanCtx.ctx, config);
  base::Wipe(config.TemporaryPassword);
  if (!started) return failClosing(started.error());
  std::shared_ptr<cspsessionhosts::DirectLANHost> lanHost = *started;
  // The reports go to the diagnostic hook, which drops them: direct LAN
  // errors are not shown on this console.
  if (cspcompanionrecords::ProtocolHostErrors* errors = lanHost->Errors()) {
    std::thread([lanHost, errors] {
      productlan::reportProductLANErrors(*errors, [](const base::Error& err) {
        commandbase::productE2ENativeCallDiagnostic(err);
      });
    }).detach();
  }
  auto cleanup = [cancel = lanCtx.cancel, sessions, ports] {
    cancel();
    (void)sessions->Close();
  };
  return {std::make_shared<directLANListener>(lanHost), cleanup, {}};
}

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

base::Error RunProductHost(productHostRun& r, std::span<const std::string> args, int input,
                           commandbase::FdOutput& out) {
  // 1, 2. Take the build's artifact set and parse the flags.
  r.artifactSet = std::string(commandbase::buildIdentity().artifactSet);
  if (base::Error err = ParseFlags(args, out, r.flags, r.artifactSet)) return err;
  // 3, 4. Require a readable console and arm the signals.
  if (!platform::ConsoleModeReadable(input)) return ErrProductHostTerminal;
  commandbase::LineReader reader(input);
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
  if (const auto& runtime = r.companion->product->runtime()) {
    const cspcompanionrecords::Settings& settings = runtime->Settings();
    if (settings.CooperativePilot != (settings.MaximumAttachments > 1)) return ErrProductHostPolicy;
  }
  // 13, 14. Ask the exit policy and make the connection lifecycle.
  base::Result<std::string> policy = ReadExitPolicy(reader, *r.signals, out);
  if (!policy) return policy.error();
  base::Result<std::shared_ptr<commandbase::connectionLifecycle>> lifecycle =
      commandbase::newConnectionLifecycle(*policy);
  if (!lifecycle) return lifecycle.error();
  r.lifecycle = *lifecycle;
  // 15 (the signals are taken from the start, so that no prompt holds one up)
  r.host = base::WithCancel(r.signals->ctx());
  r.hostMade = true;
  // 16. Install the hook that lets a parked host yield to a new instance.
  {
    r.hookInstalled = r.setup->setParkedYield([&r]() -> instancelease::ParkedYieldAnswer {
      if (r.host.ctx.Done() || !r.lifecycle->yieldIfParked()) return {};
      return {[&r] {
                r.yielded.store(true);
                r.host.cancel();
              },
              true};
    });
  }
  // 17, 19 (the LAN control goes into the console when it is made)
  r.writer = std::make_shared<productconsole::productConsoleWriter>(out.fd());
  r.tracker = std::make_shared<commandbase::Tracker>();
  r.wake = std::make_shared<productHostWake>();
  r.exitActions = std::make_shared<commandbase::exitActionQueue>();
  r.exitActions->setWake([w = r.wake] { w->Notify(); });
  const std::string computerID = r.companion->identity.PublicID.Wire();
  productlan::productLANControlConfig lanConfig;
  lanConfig.computerID = computerID;
  lanConfig.start = [&r](base::ByteView password, cspwormhole::Time& expiresAt) {
    return r.StartLAN(password, expiresAt);
  };
  lanConfig.output = [w = r.writer](std::string_view text) { w->WriteText(text); };
  lanConfig.ctx = r.host.ctx;
  lanConfig.now = [&r] {
    return InvitationTimeOf(r.companion->product->MaintenanceTime().value_or(base::WallTime()));
  };
  r.lan = r.setup->newLANControl(std::move(lanConfig));
  productconsole::productConsoleConfig consoleConfig;
  consoleConfig.ctx = r.host.ctx;
  consoleConfig.cancel = r.host.cancel;
  consoleConfig.output = r.writer;
  consoleConfig.lifecycle = r.lifecycle;
  consoleConfig.lan = std::make_shared<consoleLAN>(r.lan);
  r.console = productconsole::productConsole::New(std::move(consoleConfig));
  r.console->setTracker(commandbase::productStartupTracker(r.tracker));
  r.console->setResumedWake([w = r.wake] { w->Notify(); });
  r.stopDisplay = r.setup->startDisplay(r.host.ctx, r.tracker, r.package);
  // 18. Make the offer on the offer clock.
  base::Result<std::shared_ptr<continuous::Clock>> clock = r.setup->offerClock();
  if (!clock) return clock.error();
  base::Result<productOffer> offer = newProductOffer(*clock, r.host.ctx);
  if (!offer) return offer.error();
  r.offer = std::move(*offer);
  // 19: the console reader (the line reader's read-ahead, if any, is the
  // person typing ahead of the prompts and is dropped)
  if (base::Error err = r.setup->startConsole(*r.console, input)) return err;
  // 20. Turn direct LAN on if the flag asks for it.
  if (r.flags.lan) {
    if (base::Error err = r.lan->toggle()) return err;
  }
  // 21. Show the access line.
  r.writer->WriteText(kAccessLine);
  // 22. Run the host loop until the host ends.
  r.events = std::make_shared<connectionEventQueue>(r.wake);
  r.workers = std::make_shared<base::WaitGroup>();
  productHostLoopConfig loop;
  loop.host = r.host.ctx;
  loop.stop = r.host.cancel;
  loop.lifecycle = r.lifecycle;
  loop.console = r.console;
  loop.output = r.writer;
  loop.exitActions = r.exitActions;
  loop.events = r.events;
  loop.wake = r.wake;
  loop.workers = r.workers;
  loop.clock = *clock;
  loop.lan = {[lan = r.lan] { lan->park(); }, [lan = r.lan] { return lan->resume(); },
              [lan = r.lan](cspwormhole::Time t) { return lan->renew(t); }};
  loop.maintenanceTime = [&r] { return r.companion->product->MaintenanceTime(); };
  auto attemptPort = localPackageAttemptPort(*r.companion->product);
  productAttemptCompanion attemptCompanion{attemptPort.get(),
                                           r.companion->identity.PublicID.value(), r.artifactSet};
  loop.attempt = [&r, attemptCompanion](const productHostAttemptArgs& a) {
    productAttemptOptions options;
    options.package = r.package;
    options.externalAuthenticated = a.observers.connected;
    options.externalDisconnected = a.observers.disconnected;
    return runProductHostAttemptForCustomer(a.ctx, attemptCompanion, r.console, r.writer, a.offer,
                                            commandbase::developmentProductConsentArms{},
                                            a.authenticated, std::move(options));
  };
  productHostLoopResult result = r.setup->runLoop(loop, *r.offer);
  // The workers use the attempt port: they end before it goes.
  r.cancelHost();
  (void)r.workers->Wait(base::Context::Background());
  if (result.err) return result.err;
  // 23. Say how the host ended.
  if (r.yielded.load()) {
    r.writer->WriteText(kYieldedLine);
    return {};
  }
  if (r.console->quit() || result.endedByPolicy) {
    r.writer->WriteText(kEndedLocally);
    return {};
  }
  return r.host.ctx.Err();
}

}  // namespace

base::Error runProductHostWith(productHostSetup& setup, std::span<const std::string> args,
                               int input, commandbase::FdOutput& out) {
  productHostRun run;
  run.setup = &setup;
  base::Error err = RunProductHost(run, args, input, out);
  run.Shutdown();
  return err;
}

base::Error runProductHostOwned(std::span<const std::string> args, int input,
                                commandbase::FdOutput& out,
                                instancelease::canonicalInstanceLease* lease) {
  blockProductHostSignals();
  return runProductHostWith(*newProductHostSetup(lease), args, input, out);
}

}  // namespace producthost
