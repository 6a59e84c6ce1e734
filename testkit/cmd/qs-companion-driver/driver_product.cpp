#include "testkit/cmd/qs-companion-driver/driver_product.h"

#include <chrono>
#include <utility>

#include "companion/cspcompanionrecords/connection_info_publication.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/cspsessionhosts/product_run_config.h"
#include "companion/cspsupervisor/consent_records.h"
#include "testkit/cmd/qs-companion-driver/driver_commands.h"
#include "testkit/cmd/qs-companion-driver/driver_modes.h"
#include "testkit/cmd/qs-companion-driver/driver_output.h"
#include "testkit/cmd/qs-companion-driver/driver_records.h"

namespace qsdriver {

ProductAttempts::ProductAttempts(csplocalpackage::LocalPackage& pkg,
                                 std::shared_ptr<Commands> commands,
                                 std::shared_ptr<linkapi::Caller> caller,
                                 cspcompanionrecords::MaintenanceInstant consentAt)
    : pkg_(pkg), commands_(std::move(commands)), caller_(std::move(caller)), consentAt_(consentAt) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

ProductAttempts::~ProductAttempts() { Stop(); }

base::Result<std::string> ProductAttempts::GrantDigest() const {
  auto config = Config();
  if (!config) return base::Fail(config.error());
  auto grant = cspsupervisor::EffectiveGrantDigest(config->Consent.CanonicalGrant);
  if (!grant) return base::Fail(grant.error());
  return Hex(*grant);
}

void ProductAttempts::Prepare() {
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

void ProductAttempts::Run() {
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

void ProductAttempts::Stop() {
  cancel_();
  std::thread runner;
  {
    std::lock_guard lock(mu_);
    runner = std::move(runner_);
  }
  if (runner.joinable()) runner.join();
}

base::Result<cspsessionhosts::ProductRunConfig> ProductAttempts::Config() const {
  using namespace std::chrono_literals;
  return cspsessionhosts::NewMaintenanceProductRunConfig(
      consentAt_, consentAt_ + 2h, ConfirmJoin(commands_), ConfirmLogin(commands_), caller_);
}

int RunProduct(const DriverRun& run) {
  int status = 0;
  {
    ProductAttempts attempts(*run.pkg, run.commands, run.caller, run.now);
    auto grant = attempts.GrantDigest();
    if (!grant) {
      run.closeCaller();
      (void)run.closePackage();
      return Fail("consent", grant.error());
    }
    Print("grant-digest " + *grant);
    Print("ready");
    while (auto command = run.commands->Next()) {
      if (*command == "prepare") {
        attempts.Prepare();
      } else if (*command == "run") {
        attempts.Run();
      } else if (*command == "issuance") {
        PrintIssuance(*run.pkg);
      } else if (*command == "status2") {
        PrintStatus2(*run.pkg);
      } else if (*command == "status") {
        PrintOpaqueSetup(*run.pkg, *run.companion);
      } else {
        Print("error unknown command");
      }
    }
    attempts.Stop();
  }
  run.closeCaller();
  if ((status = run.closePackage())) return status;
  Print("closed");
  return 0;
}

}  // namespace qsdriver
