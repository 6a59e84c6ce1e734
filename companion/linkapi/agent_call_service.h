// AgentCallService: what the link dispatcher needs of the agent call service
// of one authenticated agent session (its registry, grant, granted
// capabilities, and the calls themselves). linkapi::Service implements it;
// the dispatcher's tests use testkit/fake_agent_call_service.h.
//
// Implementations are safe to call from many tasks at once: the dispatcher
// calls them from one task per in-flight call.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/agentapi/registry.h"
#include "companion/attachsupervisor/operation_admission.h"
#include "companion/linkapi/call.h"

namespace linkapi {

// The answer of a call that was handed an operation admission.
struct AdmittedCallResult {
  linkapi::Result Result;
  bool Kept = false;  // the service's operation owner keeps (and later releases) the lease
};

class AgentCallService {
 public:
  virtual ~AgentCallService() = default;

  // The session's grant version (the dispatcher reads a value below 1 as 0)
  // and effective grant hash.
  virtual std::int64_t GrantVersion() const = 0;
  virtual std::array<std::uint8_t, 32> EffectiveGrantHash() const = 0;
  // The session's registry (null when it has none), endpoint type
  // ("companion", "mobile" or "hybrid") and granted capabilities.
  virtual const agentapi::Registry* Registry() const = 0;
  virtual std::string EndpointType() const = 0;
  virtual std::optional<std::map<std::string, bool>> GrantedCapabilities() const = 0;

  // The registry's record of the operation, only when `now` is set and
  // before the session's expiry, the operation is known and its capability
  // granted.
  virtual std::optional<agentapi::Operation> OperationPolicy(std::string_view operation,
                                                             base::WallTime now) const = 0;
  // The operation's catalog endpoint and the registry's version and digest;
  // nothing when OperationPolicy has nothing, the registry has no version or
  // the catalog is missing.
  virtual std::optional<linkapi::OperationRegistryBinding> OperationRegistryBinding(
      std::string_view operation, base::WallTime now) const = 0;

  virtual base::Result<agentapi::Discovery> Discovery() = 0;
  // The contract check of the canonical arguments.
  virtual base::Error ValidateOperationArguments(std::string_view operation,
                                                 std::string_view arguments) const = 0;

  // Runs the call; never an error (a failure is a failed result).
  virtual linkapi::Result Call(const base::Context& ctx, const linkapi::Call& call) = 0;
  // As Call, offering `admission` to the operation's owner, which may keep it.
  virtual AdmittedCallResult CallWithAdmission(
      const base::Context& ctx, const linkapi::Call& call,
      std::shared_ptr<attachsupervisor::OperationAdmissionLease> admission) = 0;
  // Brings a result the service did not make itself (a replay, a refusal) up
  // to the session's context model. `operation` is empty for a refusal.
  virtual linkapi::Result FinalizeResult(std::string_view operation, linkapi::Result result) = 0;
  // The effect tied to delivering `response`, or null when there is none.
  virtual base::Result<std::unique_ptr<linkapi::ResponseDeliveryCommit>> PrepareResponseDelivery(
      const base::Context& ctx, std::string_view response, const linkapi::Call& call) = 0;
  virtual void ChannelClosed(const linkapi::ApplicationBinding& binding) = 0;
};

}  // namespace linkapi
