// A stand-in for the agent call service of one session, for the link
// dispatcher's tests and benchmarks: the built-in operation registry, a grant
// the test sets, and calls answered by a hook (a completed result by
// default). It counts what the dispatcher asked of it.
//
//   auto service = std::make_shared<testkit::FakeAgentCallService>();
//   service->OnCall = [](const base::Context&, const linkapi::Call& c) { ... };
//
// Hooks and settings are set before use and not changed while calls run.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "companion/agentapi/registry.h"
#include "companion/cspapplicationlink/agent_call_service.h"

namespace testkit {

class FakeAgentCallService final : public cspapplicationlink::AgentCallService {
 public:
  FakeAgentCallService() {
    auto loaded = agentapi::Load();
    if (loaded) registry_ = std::move(*loaded);
    loaded_ = static_cast<bool>(loaded);
    Hash.fill(0xE6);
    Digest = agentapi::RegistryDigest();
  }

  // The session.
  std::int64_t Grant = 3;
  std::array<std::uint8_t, 32> Hash{};
  std::string Endpoint = "hybrid";
  std::optional<std::map<std::string, bool>> Grants;  // nothing: every capability
  base::WallTime Expiry = base::WallTime::FromUnixMillis(4102444800000);  // 2100
  base::crypto::Digest32 Digest{};
  // Catalog endpoints that differ from the registry's, by catalog.
  std::map<std::string, std::string, std::less<>> EndpointOverride;

  std::function<linkapi::Result(const base::Context&, const linkapi::Call&)> OnCall;
  // Whether CallWithAdmission keeps the lease it is offered (kept leases are
  // held in Kept until the test releases them).
  bool KeepAdmission = false;

  std::atomic<int> Calls{0};
  std::atomic<int> Finalized{0};
  std::mutex Mu;
  std::vector<linkapi::Call> Seen;                                               // under Mu
  std::vector<std::shared_ptr<attachsupervisor::OperationAdmissionLease>> Kept;  // under Mu
  std::vector<linkapi::ApplicationBinding> Closed;                               // under Mu

  // A completed result of `call` with a small context.
  static linkapi::Result Completed(const linkapi::Call& call,
                                   std::string result = R"({"ok":true})") {
    linkapi::Result r;
    r.RequestID = call.RequestID;
    r.State = std::string(linkapi::kStateCompleted);
    r.Result = std::move(result);
    r.Evidence = linkapi::Evidence{"fake", "2026-01-02T03:04:05Z", ""};
    r.Context = Context(1);
    return r;
  }
  static linkapi::ContextDelta Context(std::uint64_t revision) {
    linkapi::ContextDelta d;
    d.StateRevision = revision;
    d.ObservedAt = "2026-01-02T03:04:05Z";
    return d;
  }

  std::int64_t GrantVersion() const override { return Grant; }
  std::array<std::uint8_t, 32> EffectiveGrantHash() const override { return Hash; }
  const agentapi::Registry* Registry() const override { return loaded_ ? &registry_ : nullptr; }
  std::string EndpointType() const override { return Endpoint; }
  std::optional<std::map<std::string, bool>> GrantedCapabilities() const override { return Grants; }

  std::optional<agentapi::Operation> OperationPolicy(std::string_view operation,
                                                     base::WallTime now) const override {
    if (!loaded_ || now.IsZero() || !(now < Expiry)) return std::nullopt;
    auto op = registry_.FindOperation(operation);
    if (!op) return std::nullopt;
    if (Grants) {
      auto g = Grants->find(op->Capability);
      if (g == Grants->end() || !g->second) return std::nullopt;
    }
    return op;
  }

  std::optional<linkapi::OperationRegistryBinding> OperationRegistryBinding(
      std::string_view operation, base::WallTime now) const override {
    auto op = OperationPolicy(operation, now);
    if (!op || registry_.RegistryVersion < 1) return std::nullopt;
    linkapi::OperationRegistryBinding b;
    if (auto o = EndpointOverride.find(op->Catalog); o != EndpointOverride.end()) {
      b.Endpoint = o->second;
    } else {
      bool found = false;
      for (const agentapi::Catalog& c : registry_.Catalogs)
        if (c.ID == op->Catalog) {
          b.Endpoint = c.Endpoint;
          found = true;
        }
      if (!found) return std::nullopt;
    }
    b.RegistryVersion = static_cast<std::uint64_t>(registry_.RegistryVersion);
    b.RegistryDigest = Digest;
    return b;
  }

  base::Result<agentapi::Discovery> Discovery() override {
    if (!loaded_) return base::Fail("Link API registry unavailable");
    auto d = registry_.Discovery(Endpoint, "ep-1", "s-1", "2100-01-01T00:00:00Z", Grant, Grants);
    if (d) d->ContextDelta = R"({"state_revision":0,"observed_at":"2026-01-02T03:04:05Z"})";
    return d;
  }

  base::Error ValidateOperationArguments(std::string_view operation,
                                         std::string_view arguments) const override {
    if (!loaded_) return base::Error::New("Link API registry unavailable");
    return registry_.ValidateArguments(operation, arguments);
  }

  linkapi::Result Call(const base::Context& ctx, const linkapi::Call& call) override {
    ++Calls;
    {
      std::lock_guard lock(Mu);
      Seen.push_back(call);
    }
    if (OnCall) return OnCall(ctx, call);
    return Completed(call);
  }

  cspapplicationlink::AdmittedCallResult CallWithAdmission(
      const base::Context& ctx, const linkapi::Call& call,
      std::shared_ptr<attachsupervisor::OperationAdmissionLease> admission) override {
    cspapplicationlink::AdmittedCallResult out{Call(ctx, call), KeepAdmission};
    if (KeepAdmission) {
      std::lock_guard lock(Mu);
      Kept.push_back(std::move(admission));
    }
    return out;
  }

  linkapi::Result FinalizeResult(std::string_view, linkapi::Result result) override {
    ++Finalized;
    if (!result.Context) result.Context = Context(2);
    return result;
  }

  // Counts of the delivery commits handed out (only with TieDeliveries).
  struct DeliveryCounts {
    std::atomic<int> commits{0}, aborts{0};
  };
  bool TieDeliveries = false;
  std::shared_ptr<DeliveryCounts> Deliveries = std::make_shared<DeliveryCounts>();

  base::Result<std::unique_ptr<linkapi::ResponseDeliveryCommit>> PrepareResponseDelivery(
      const base::Context&, std::string_view, const linkapi::Call&) override {
    if (!TieDeliveries) return std::unique_ptr<linkapi::ResponseDeliveryCommit>();
    struct commit final : linkapi::ResponseDeliveryCommit {
      std::shared_ptr<DeliveryCounts> counts;
      void Abort() override { ++counts->aborts; }
      base::Error Commit() override {
        ++counts->commits;
        return {};
      }
    };
    auto c = std::make_unique<commit>();
    c->counts = Deliveries;
    return std::unique_ptr<linkapi::ResponseDeliveryCommit>(std::move(c));
  }

  void ChannelClosed(const linkapi::ApplicationBinding& binding) override {
    std::lock_guard lock(Mu);
    Closed.push_back(binding);
  }

 private:
  agentapi::Registry registry_;
  bool loaded_ = false;
};

}  // namespace testkit
