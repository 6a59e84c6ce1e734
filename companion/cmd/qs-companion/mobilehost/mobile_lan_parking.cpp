// Parking and resuming the Mobile host's LAN listener: a parked listener
// admits no new connection, is kept as a retired record until its host is
// done, and loses its invitation and access file; a resume starts a fresh
// listener with what the first start kept.
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "companion/cmd/qs-companion/mobilehost/mobile_sealed_process.h"
#include "companion/cmd/qs-companion/nativesession/sessions.h"
#include "companion/cmd/qs-companion/productinvitation/product_invitation.h"
#include "companion/cmd/qs-companion/productlan/lan_listener.h"
#include "companion/cspsessionhosts/direct_lan_host.h"

namespace mobilehost {

sealedMobileProductProcess::lanListenerState sealedMobileProductProcess::takeLAN() {
  return std::exchange(lan_, lanListenerState{});
}

namespace {

// The direct LAN host as a retired record's listener.
class mobileLANListener final : public productlan::productLANListener {
 public:
  explicit mobileLANListener(std::shared_ptr<cspsessionhosts::DirectLANHost> host)
      : host_(std::move(host)) {}
  std::string Address() const override { return host_->Address(); }
  void Close() override { host_->Close(); }
  base::Context Done() const override { return host_->DoneContext(); }
  void Retire() override { host_->Retire(); }

 private:
  const std::shared_ptr<cspsessionhosts::DirectLANHost> host_;
};

}  // namespace

void sealedMobileProductProcess::parkLAN() {
  if (!lan_.host) return;
  // 1. Take the listener.
  lanListenerState lan = takeLAN();
  // 2. Retire its host.
  lan.host->Retire();
  // 3. Record it as retired.
  auto record = std::make_shared<productlan::retiredProductLAN>(
      std::make_shared<mobileLANListener>(lan.host), [cancel = lan.cancel, caller = lan.caller] {
        cancel();
        if (caller) (void)caller->Close();
      });
  {
    std::lock_guard lock(lanMu_);
    lanRetired_.insert(record);
  }
  // 4: a peer may keep a parked session open for hours; the watcher holds no
  // thread meanwhile. Close waits for it.
  (void)lanWatchers_->Add(1);
  (void)lan.host->DoneContext().OnEndOnWorkers([this, record, watchers = lanWatchers_] {
    record->finish();
    {
      std::lock_guard lock(lanMu_);
      lanRetired_.erase(record);
    }
    (void)watchers->Done();
  });
  // 5. Close the invitation.
  if (lan.invitation) lan.invitation->close();
  // 6. Remove the access file.
  std::error_code ec;
  std::filesystem::remove(lanAccessPath_, ec);
}

base::Error sealedMobileProductProcess::resumeLAN() {
  if (!lanEnabled_ || lan_.host || !lanAdmission_) return {};
  return startLANWithAdmission(lanParent_, lanLane_, lanPort_, lanEvents_, *lanAdmission_);
}

}  // namespace mobilehost
