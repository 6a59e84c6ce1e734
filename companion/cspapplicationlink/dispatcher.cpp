// Dispatcher construction, the call binding, the discovery and catalog
// answers, the preparation and the per-call path up to the journal.
#include "companion/cspapplicationlink/dispatcher.h"

#include <utility>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/attachsupervisor/ids.h"
#include "companion/cspapplication/envelope.h"

namespace cspapplicationlink {
namespace {

constexpr std::string_view kStartOperation = "mobile_companion_start";
constexpr std::string_view kCatalogConfirm = "endpoint_catalog_confirm";
constexpr std::string_view kConfirmationAck = "endpoint_confirmation_ack";

template <std::size_t N>
bool allZero(const std::array<std::uint8_t, N>& a) {
  for (std::uint8_t b : a)
    if (b != 0) return false;
  return true;
}

linkapi::SystemTime systemTimeOf(std::uint64_t unixMS) {
  return linkapi::SystemTime(std::chrono::milliseconds(static_cast<std::int64_t>(unixMS)));
}

base::Result<base::Bytes> encode(const linkapi::Result& result) {
  auto json = linkapi::WriteResult(result);
  if (!json) return base::Fail(json.error());
  return base::ToBytes(*json);
}

class deliveryCommit final : public cspapplication::ResponseDeliveryCommit {
 public:
  explicit deliveryCommit(std::unique_ptr<linkapi::ResponseDeliveryCommit> inner)
      : inner_(std::move(inner)) {}
  void Abort() override { inner_->Abort(); }
  base::Error Commit() override { return inner_->Commit(); }

 private:
  std::unique_ptr<linkapi::ResponseDeliveryCommit> inner_;
};

}  // namespace

attachsupervisor::Hash32 DeriveIdempotencyKey(std::string_view idempotencyKey) {
  static constexpr std::uint8_t kZero[1] = {0};
  return base::crypto::Sha256(
      {base::AsBytes(kIdempotencyKeyLabel), base::ByteView(kZero), base::AsBytes(idempotencyKey)});
}

std::string OperationReference(const cspsupervisor::OperationID& operation) {
  return attachsupervisor::OperationID(operation).String();
}

std::optional<attachsupervisor::EndpointDependency> EndpointDependencyOf(
    std::string_view endpoint) {
  using attachsupervisor::EndpointDependency;
  if (endpoint == "common") return EndpointDependency::kCommon;
  if (endpoint == "mobile") return EndpointDependency::kMobileOnly;
  if (endpoint == "companion") return EndpointDependency::kCompanionOnly;
  return std::nullopt;
}

Dispatcher::Dispatcher(std::shared_ptr<AgentCallService> service,
                       attachsupervisor::OperationJournal* journal,
                       attachsupervisor::OperationAdmissionController* admission, Clock now,
                       std::shared_ptr<CallActionPolicy> policy)
    : service_(std::move(service)),
      journal_(journal),
      admission_(admission),
      now_(std::move(now)),
      policy_(std::move(policy)) {}

base::Result<std::shared_ptr<Dispatcher>> Dispatcher::New(
    std::shared_ptr<AgentCallService> service, attachsupervisor::OperationJournal* journal,
    attachsupervisor::OperationAdmissionController* admission, Clock now) {
  if (!service || service->GrantVersion() < 1 || allZero(service->EffectiveGrantHash()) ||
      journal == nullptr || admission == nullptr)
    return base::Fail(ErrDispatcherRejected);
  if (!now) now = [] { return base::SystemWallClock().Now(); };
  return std::shared_ptr<Dispatcher>(
      new Dispatcher(std::move(service), journal, admission, std::move(now), nullptr));
}

base::Result<std::shared_ptr<Dispatcher>> Dispatcher::NewWithActionPolicy(
    std::shared_ptr<AgentCallService> service, attachsupervisor::OperationJournal* journal,
    attachsupervisor::OperationAdmissionController* admission, Clock now,
    std::shared_ptr<CallActionPolicy> policy) {
  if (!now) return base::Fail(ErrActionPolicyClock);
  auto plain = New(service, journal, admission, now);
  if (!plain) return plain;
  std::optional<cspapplication::BindingSnapshot> binding;
  if (policy) binding = policy->Binding();
  if (!binding || binding->GrantVersion != (*plain)->grantVersion() ||
      !base::crypto::ConstantTimeEqual(binding->EffectiveGrantHash, service->EffectiveGrantHash()))
    return base::Fail(ErrActionPolicyBinding);
  return std::shared_ptr<Dispatcher>(
      new Dispatcher(std::move(service), journal, admission, std::move(now), std::move(policy)));
}

std::uint64_t Dispatcher::grantVersion() const {
  const std::int64_t v = service_->GrantVersion();
  return v < 1 ? 0 : static_cast<std::uint64_t>(v);
}

base::Result<linkapi::Call> Dispatcher::boundCall(const cspapplication::InternalCall& call) const {
  if (call.GrantVersion != grantVersion()) return base::Fail(ErrCallBinding);
  // Over all 32 bytes whatever they hold.
  const bool sameGrant =
      base::crypto::ConstantTimeEqual(call.EffectiveGrantHash, service_->EffectiveGrantHash());
  if (allZero(call.EffectiveGrantHash) || !sameGrant) return base::Fail(ErrCallBinding);
  if (allZero(call.CanonicalRequestDigest) || allZero(call.AttachmentID) ||
      allZero(call.ConsentRecordHash) || allZero(call.BootGeneration) ||
      allZero(call.ChannelSlotID) || call.ChannelGeneration == 0)
    return base::Fail(ErrCallBinding);

  auto binding = std::make_shared<linkapi::ApplicationBinding>();
  binding->AttachmentID = call.AttachmentID;
  binding->GrantVersion = call.GrantVersion;
  binding->EffectiveGrantHash = call.EffectiveGrantHash;
  binding->BootGeneration = call.BootGeneration;
  binding->ChannelSlotID = call.ChannelSlotID;
  binding->ChannelGeneration = call.ChannelGeneration;
  binding->CanonicalRequestDigest = call.CanonicalRequestDigest;
  binding->DeadlineAt = systemTimeOf(call.Deadline.UnixMS);
  binding->DeadlineKind = std::string(cspapplication::String(call.Deadline.Kind));
  binding->ExplicitDeadline = call.ExplicitDeadline;
  binding->ExpiredStartRetryOnly = call.ExpiredStartRetryOnly;

  linkapi::Call agent;
  agent.RequestID = call.Request.RequestID;
  agent.Operation = call.Request.Operation;
  agent.Arguments = call.CanonicalArguments;
  agent.IdempotencyKey = call.Request.IdempotencyKey;
  agent.ApplicationBinding = std::move(binding);
  return agent;
}

base::Result<base::Bytes> Dispatcher::Discovery(const base::Context&) {
  auto doc = service_->Discovery();
  if (!doc) return base::Fail(doc.error());
  return base::ToBytes(agentapi::WriteDiscovery(*doc));
}

base::Result<base::Bytes> Dispatcher::Catalog(const base::Context&, std::string_view catalogID) {
  const agentapi::Registry* registry = service_->Registry();
  if (registry == nullptr) return base::Fail(ErrRegistryUnavailable);
  auto doc = registry->CatalogDocument(catalogID, service_->EndpointType(),
                                       service_->GrantedCapabilities());
  if (!doc) return base::Fail(doc.error());
  return base::ToBytes(agentapi::WriteCatalogDocument(*doc));
}

std::optional<cspapplication::OperationPolicy> Dispatcher::Operation(std::string_view name) {
  auto op = service_->OperationPolicy(name, now_());
  if (!op) return std::nullopt;
  return cspapplication::OperationPolicy{op->Effect, true};
}

base::Error Dispatcher::ValidateArguments(std::string_view name,
                                          std::string_view canonicalArguments) {
  return service_->ValidateOperationArguments(name, canonicalArguments);
}

base::Result<cspapplication::PreparedCall> Dispatcher::PrepareCall(
    const base::Context& ctx, const cspapplication::InternalCall& call,
    cspapplication::ReleaseFunc*) {
  if (!policy_) return cspapplication::PreparedCall{ctx, [] {}};
  if (auto agent = boundCall(call); !agent) return base::Fail(agent.error());
  if (!service_->OperationPolicy(call.Request.Operation, now_()))
    return base::Fail(ErrActionPolicyOperation);
  if (base::Error err =
          service_->ValidateOperationArguments(call.Request.Operation, call.CanonicalArguments))
    return base::Fail(err);
  // A failed preparation has released what it opened.
  return policy_->Prepare(ctx, call);
}

base::Result<std::string> Dispatcher::ProjectCallFailure(std::string_view requestID,
                                                         std::string_view code,
                                                         std::string_view message,
                                                         std::string_view effect, bool retryable) {
  linkapi::Result r;
  r.RequestID = std::string(requestID);
  r.State = std::string(linkapi::kStateFailed);
  r.Error = linkapi::APIError{
      std::string(code), std::string(message), retryable, std::string(effect), {}};
  auto bytes = project("", std::move(r));
  if (!bytes) return base::Fail(bytes.error());
  return std::string(base::AsString(*bytes));
}

base::Result<std::shared_ptr<cspapplication::ResponseDeliveryCommit>>
Dispatcher::PrepareResponseDelivery(const base::Context& ctx,
                                    const cspapplication::InternalCall& call,
                                    base::ByteView response) {
  auto agent = boundCall(call);
  if (!agent) return base::Fail(agent.error());
  auto commit = service_->PrepareResponseDelivery(ctx, base::AsString(response), *agent);
  if (!commit) return base::Fail(commit.error());
  if (!*commit) return std::shared_ptr<cspapplication::ResponseDeliveryCommit>();
  return std::shared_ptr<cspapplication::ResponseDeliveryCommit>(
      std::make_shared<deliveryCommit>(std::move(*commit)));
}

void Dispatcher::ChannelClosed(const cspapplication::BindingSnapshot& snapshot) {
  linkapi::ApplicationBinding b;
  b.AttachmentID = snapshot.AttachmentID;
  b.GrantVersion = snapshot.GrantVersion;
  b.EffectiveGrantHash = snapshot.EffectiveGrantHash;
  b.BootGeneration = snapshot.BootGeneration;
  b.ChannelSlotID = snapshot.ChannelSlotID;
  b.ChannelGeneration = snapshot.ChannelGeneration;
  service_->ChannelClosed(b);
}

base::Result<base::Bytes> Dispatcher::Call(const base::Context& ctx,
                                           const cspapplication::InternalCall& call) {
  // 1-3. The binding, the operation's registry binding and its dependency.
  auto agent = boundCall(call);
  if (!agent) return base::Fail(agent.error());
  auto registry = service_->OperationRegistryBinding(call.Request.Operation, now_());
  if (!registry) return base::Fail(ErrRegistryBinding);
  auto dependency = EndpointDependencyOf(registry->Endpoint);
  if (!dependency) return base::Fail(ErrOperationEndpoint);

  // 4. The journal request, built for every call.
  attachsupervisor::OperationRequest request;
  request.AttachmentID = attachsupervisor::AttachmentID(call.AttachmentID);
  request.IdempotencyKey = DeriveIdempotencyKey(call.Request.IdempotencyKey);
  request.CanonicalRequestDigest = call.CanonicalRequestDigest;
  request.GrantVersion = call.GrantVersion;
  request.ConsentRecordHash = call.ConsentRecordHash;
  request.EffectiveGrantHash = call.EffectiveGrantHash;
  request.DeadlineKind = std::string(cspapplication::String(call.Deadline.Kind));
  request.Deadline =
      base::WallTime::FromUnixMillis(static_cast<std::int64_t>(call.Deadline.UnixMS));
  request.Mutating = call.Mutating;
  request.EndpointDependency = std::string(attachsupervisor::String(*dependency));
  request.RegistryVersion = registry->RegistryVersion;
  request.RegistryDigest = registry->RegistryDigest;

  // 5. The action policy's decision for exactly this call.
  if (policy_) {
    auto decision = policy_->Prepared(ctx, call);
    if (!decision) return refuse(call, kActionDeniedCode, kActionNotGrantedMessage);
    if (decision->Duplicate) {
      if (call.Mutating) {
        auto found = journal_->LookupExact(request, now_());
        if (found && found->Found) return replay(call, found->Record);
      }
      return refuse(call, kAlreadyAdmittedCode, kAlreadyAdmittedMessage);
    }
    if (!policy_->Consume(ctx, call)) return refuse(call, kActionDeniedCode, kActionExpiredMessage);
  }

  // 6, 7. Admission, and the lease must be the one asked for.
  attachsupervisor::OperationAdmissionBinding asked;
  asked.AttachmentID = request.AttachmentID;
  asked.Boot = attachsupervisor::BootGeneration(call.BootGeneration);
  asked.Dependency = *dependency;
  asked.Mutating = call.Mutating;
  auto acquired = admission_->AcquireOperationAdmission(asked);
  if (!acquired) return base::Fail(acquired.error());
  std::shared_ptr<attachsupervisor::OperationAdmissionLease> lease = *acquired;
  if (!lease) return base::Fail(ErrLeaseSubstitution);
  if (!(lease->Binding() == asked)) {
    lease->Release();
    return base::Fail(ErrLeaseSubstitution);
  }

  // 8-10. Calls that are never journalled.
  const std::string_view op = call.Request.Operation;
  if (!call.Mutating || op == kCatalogConfirm || op == kConfirmationAck) {
    linkapi::Result result = service_->Call(ctx, *agent);
    lease->Release();
    return encode(result);
  }
  if (op == kStartOperation) {
    AdmittedCallResult result = service_->CallWithAdmission(ctx, *agent, lease);
    if (!result.Kept) lease->Release();
    return encode(result.Result);
  }
  // 11. A generic mutating operation.
  return generic(ctx, call, *agent, request, std::move(lease));
}

}  // namespace cspapplicationlink
