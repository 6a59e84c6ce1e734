#include "testkit/cmd/qs-companion-driver/driver_modes.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/bytes.h"
#include "companion/cspcompanionruntime/direct_lan_start.h"
#include "companion/cspcontinuous/limit.h"
#include "companion/cspsessionhosts/direct_lan_config.h"
#include "companion/cspsessionhosts/direct_lan_host.h"
#include "companion/cspsupervisor/consent_records.h"
#include "testkit/cmd/qs-companion-driver/driver_commands.h"
#include "testkit/cmd/qs-companion-driver/driver_consent.h"
#include "testkit/cmd/qs-companion-driver/driver_lan_ports.h"
#include "testkit/cmd/qs-companion-driver/driver_output.h"
#include "testkit/cmd/qs-companion-driver/driver_records.h"

namespace qsdriver {

using namespace std::chrono_literals;

int RunDirectLAN(const DriverRun& run, const std::string& host, long port,
                 const std::string& password) {
  cspsupervisor::ConsentRequest consent;
  std::string grant;
  if (base::Error err = MakeLANConsent(run.now, consent, grant)) return Fail("consent", err);
  Print("grant-digest " + grant);

  std::shared_ptr<cspbootstrap::testing::Material> material = NewLANMaterial();
  std::shared_ptr<cspcompanionruntime::DirectLANPorts> base = NewPackageLANBase(*run.pkg);
  std::shared_ptr<cspcompanionruntime::DirectLANPorts> ports = NewRealLANPorts(*base);

  cspsessionhosts::DirectLANConfig lan;
  lan.Host = host;
  lan.Port = std::uint16_t(port);
  lan.TemporaryPassword = base::ToBytes(password);
  lan.Admission = CompanionAdmission(*material);
  lan.Run.Consent = consent;
  lan.Run.ConfirmJoin = ConfirmJoin(run.commands);
  lan.Run.ConfirmLogin = ConfirmLogin(run.commands);
  lan.Run.Caller = run.caller;
  auto lifetime = cspcontinuous::NewLimit(std::chrono::hours(1));
  if (!lifetime) return Fail("lifetime", lifetime.error());
  lan.Run.lifetime = *lifetime;
  lan.OnAuthenticated = [] {
    Print("authenticated");
    return base::Error();
  };
  lan.OnDisconnected = [] { Print("disconnected"); };

  auto started = cspcompanionruntime::StartDirectLAN(*ports, base::Context::Background(), lan);
  if (!started) {
    run.closeCaller();
    (void)run.closePackage();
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

  while (auto command = run.commands->Next()) {
    if (*command == "status") {
      PrintOpaqueSetup(*run.pkg, *run.companion);
    } else {
      Print("error unknown command");
    }
  }

  lanHost->Close();
  if (reports.joinable()) reports.join();
  lanHost.reset();
  run.closeCaller();
  if (int status = run.closePackage()) return status;
  Print("closed");
  return 0;
}

}  // namespace qsdriver
