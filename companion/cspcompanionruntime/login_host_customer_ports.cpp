#include "companion/cspcompanionruntime/login_host_customer_ports.h"

#include <memory>
#include <optional>

#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspapplication/call.h"
#include "companion/cspcompanionrecords/customer_runtime_application.h"
#include "companion/cspsessionhosts/local_access_record.h"
#include "companion/cspsessionhosts/local_access_table.h"
#include "companion/cspsessionhosts/session_host_runtime.h"

namespace cspcompanionruntime {

namespace {

// The customer runtime's view of the host's runtime: its local access
// records, its supervisor and its application time.
class hostCustomerPorts final : public cspcompanionrecords::CustomerApplicationPorts {
 public:
  explicit hostCustomerPorts(cspsessionhosts::SessionHostRuntime& runtime)
      : runtime_(runtime),
        resolver_(runtime.supervisor() ? runtime.supervisor()->ApplicationBindingResolver()
                                       : nullptr) {}

  std::optional<cspcompanionrecords::LocalAccessRecord> LookupLocalAccess(
      const cspcompanionrecords::LocalAccessKey& key) const override {
    return runtime_.localAccess().LookupLocalAccess(key);
  }
  std::optional<attachsupervisor::ConnectedAttachmentSnapshot> ConnectedAttachmentSnapshot(
      const attachsupervisor::AttachmentID& id) const override {
    auto supervisor = runtime_.supervisor();
    if (!supervisor) return std::nullopt;
    return supervisor->ConnectedAttachmentSnapshot(id);
  }
  attachsupervisor::BindingResolver* Resolver() const override { return resolver_.get(); }
  base::WallTime ApplicationTime(
      const attachsupervisor::CommittedApplicationBinding& binding) const override {
    return runtime_.applicationTime(
        cspsessionhosts::localAccessApplicationSnapshot(binding.Snapshot));
  }

 private:
  cspsessionhosts::SessionHostRuntime& runtime_;  // outlives the host, which owns these ports
  const std::shared_ptr<attachsupervisor::BindingResolver> resolver_;
};

}  // namespace

std::shared_ptr<cspcompanionrecords::CustomerApplicationPorts> loginHostCustomerPorts(
    cspsessionhosts::SessionHostRuntime& runtime) {
  return std::make_shared<hostCustomerPorts>(runtime);
}

}  // namespace cspcompanionruntime
