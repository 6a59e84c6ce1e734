#include "companion/cmd/qs-companion/producthost/product_host_command.h"

#include <atomic>
#include <cctype>

#include "base/context.h"
#include "base/sync.h"
#include "companion/cmd/qs-companion/commandbase/build_identity.h"
#include "companion/cmd/qs-companion/commandbase/build_variant.h"
#include "companion/cmd/qs-companion/commandbase/connection_lifecycle.h"
#include "companion/cmd/qs-companion/commandbase/console_io.h"
#include "companion/cmd/qs-companion/commandbase/exit_action_queue.h"
#include "companion/cmd/qs-companion/commandbase/flags.h"
#include "companion/cmd/qs-companion/commandbase/local_companion.h"
#include "companion/cmd/qs-companion/commandbase/startup_progress.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cmd/qs-companion/productconsole/product_console.h"
#include "companion/cmd/qs-companion/productconsole/product_console_writer.h"
#include "companion/cmd/qs-companion/producthost/product_host_attempts.h"
#include "companion/cmd/qs-companion/producthost/product_host_lan_start.h"
#include "companion/cmd/qs-companion/producthost/product_host_loop.h"
#include "companion/cmd/qs-companion/producthost/product_host_policy.h"
#include "companion/cmd/qs-companion/producthost/product_host_setup.h"
#include "companion/cmd/qs-companion/producthost/product_host_state.h"
#include "companion/cmd/qs-companion/productlan/product_lan_control.h"
#include "companion/internal/platform/console.h"

namespace producthost {
namespace {

constexpr std::string_view kAccessLine =
    "Companion access: I shows lifecycle status; V shows ID and short password; M shows strong "
    "private details; L toggles direct LAN; P parks or resumes new connections; Q ends locally.\n";
constexpr std::string_view kEndedLocally = "Telvora Companion ended locally.\n";
constexpr std::string_view kYieldedLine =
    "Parked Companion handed its local instance to a new Mobile start.\n";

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

}  // namespace

productHostRun::productHostRun() = default;

productHostRun::~productHostRun() = default;

void productHostRun::Shutdown() {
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

productlan::productLANOpened productHostRun::StartLAN(base::ByteView password,
                                                      cspwormhole::Time& expiresAt) {
  productHostLANStart in;
  in.package = companion->product.get();
  in.maintenanceTime = [this] { return maintenanceTime(); };
  in.runRoot = runRoot();
  in.nativePackage = &package;
  in.manifest = &flags.manifest;
  in.artifactSet = &artifactSet;
  in.bind = flags.lanBind;
  in.port = flags.port;
  in.host = host.ctx;
  in.console = console;
  in.writer = writer;
  in.lifecycle = lifecycle;
  in.exitActions = exitActions;
  return startProductHostLAN(in, password, expiresAt);
}

namespace {

base::Error RunProductHost(productHostRun& r, std::span<const std::string> args, int input,
                           commandbase::FdOutput& out) {
  commandbase::LineReader reader(input);
  if (base::Error err = startProductHostRun(r, args, input, reader, out)) return err;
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
  lanConfig.now = [&r] { return InvitationTimeOf(r.maintenanceTime().value_or(base::WallTime())); };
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
  loop.maintenanceTime = [&r] { return r.maintenanceTime(); };
  productHostAttempts attempts(r);
  loop.attempt = attempts.runner();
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
