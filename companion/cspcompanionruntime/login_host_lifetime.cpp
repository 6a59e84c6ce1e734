// The Login application host's own lifetime: its making with an empty set
// of owned connections, its close (once) and its end; its construction is
// login_host.cpp's.
#include <memory>
#include <mutex>

#include "companion/cspcompanionrecords/owned_connections.h"
#include "companion/cspcompanionruntime/login_host.h"
#include "companion/cspsupervisor/vault_login_store.h"

namespace cspcompanionruntime {

LoginApplicationHost::LoginApplicationHost()
    : connections_(std::make_unique<cspcompanionrecords::ownedConnections>()) {}

LoginApplicationHost::~LoginApplicationHost() {
  if (manager_) (void)manager_->Close();
  receiptPrivate_.Clear();
}

void LoginApplicationHost::closeRuntime() {
  std::call_once(closeOnce_, [this] {
    connections_->close();
    if (manager_) (void)manager_->Close();
    receiptPrivate_.Clear();
  });
}

std::shared_ptr<cspapplicationruntime::HostErrors> LoginApplicationHost::Errors() const {
  return host_ ? host_->Errors() : nullptr;
}

}  // namespace cspcompanionruntime
