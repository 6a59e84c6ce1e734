#include "companion/cspsessionhosts/product_curl_application.h"

#include <algorithm>
#include <set>
#include <type_traits>

#include "base/ct.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspapplicationlink/dispatcher.h"
#include "companion/cspcurlhttp/application.h"
#include "companion/cspcurlruntime/manager.h"
#include "companion/cspendpointcatalog/vault.h"
#include "companion/cspsessionhosts/local_access_record.h"
#include "companion/cspsessionhosts/maintenance_capabilities.h"
#include "companion/linkapi/interceptor_chain.h"
#include "companion/linkapi/service.h"

namespace cspsessionhosts {

static_assert(std::is_same_v<productCurlApplicationFactory, cspcurlhttp::ApplicationFactory>);

namespace {

// The native category of each maintenance capability; empty for none.
constexpr std::string_view kCategories[] = {
    "desktop",   "desktop", "desktop",  "desktop",   "exec",      "files",     "files",
    "input",     "",        "",         "privilege", "privilege", "privilege", "processes",
    "processes", "system",  "transfer", "",          ""};
static_assert(std::size(kCategories) == std::size(kMaintenanceCapabilities));

linkapi::SystemTime systemTime(base::WallTime t) {
  auto ms = t.UnixMillis();
  if (!ms) return linkapi::SystemTime{};
  return linkapi::SystemTime(std::chrono::milliseconds(*ms));
}

class productCurlApplication final : public cspcurlhttp::Application,
                                     public cspapplication::CallPreparer,
                                     public cspapplication::ResponseDeliveryPreparer {
 public:
  productCurlApplication(std::shared_ptr<cspapplicationlink::Dispatcher> dispatcher,
                         std::shared_ptr<linkapi::Service> service,
                         attachsupervisor::BindingSnapshot binding,
                         std::shared_ptr<ProductCurlCaller> caller)
      : dispatcher_(std::move(dispatcher)),
        service_(std::move(service)),
        binding_(binding),
        caller_(std::move(caller)) {}

  base::Result<base::Bytes> Discovery(const base::Context& ctx) override {
    return dispatcher_->Discovery(ctx);
  }
  base::Result<base::Bytes> Catalog(const base::Context& ctx, std::string_view catalogID) override {
    return dispatcher_->Catalog(ctx, catalogID);
  }
  std::optional<cspapplication::OperationPolicy> Operation(std::string_view name) override {
    return dispatcher_->Operation(name);
  }
  base::Error ValidateArguments(std::string_view name, std::string_view arguments) override {
    return service_->ValidateOperationArguments(name, arguments);
  }
  base::Result<base::Bytes> Call(const base::Context& ctx,
                                 const cspapplication::InternalCall& call) override {
    return dispatcher_->Call(ctx, call);
  }
  base::Result<cspapplication::PreparedCall> PrepareCall(
      const base::Context& ctx, const cspapplication::InternalCall& call,
      cspapplication::ReleaseFunc* releaseOnFailure) override {
    return dispatcher_->PrepareCall(ctx, call, releaseOnFailure);
  }
  base::Result<std::shared_ptr<cspapplication::ResponseDeliveryCommit>> PrepareResponseDelivery(
      const base::Context& ctx, const cspapplication::InternalCall& call,
      base::ByteView response) override {
    return dispatcher_->PrepareResponseDelivery(ctx, call, response);
  }

  base::Error Close() override {
    std::call_once(once_, [this] {
      if (dispatcher_) dispatcher_->ChannelClosed(localAccessApplicationSnapshot(binding_));
      if (caller_) closeErr_ = caller_->Close();
    });
    return closeErr_;
  }

 private:
  const std::shared_ptr<cspapplicationlink::Dispatcher> dispatcher_;
  const std::shared_ptr<linkapi::Service> service_;
  const attachsupervisor::BindingSnapshot binding_;
  const std::shared_ptr<ProductCurlCaller> caller_;
  std::once_flag once_;
  base::Error closeErr_;  // written once, under once_
};

bool authorizationValid(base::WallTime now, const cspcurlruntime::ApplicationAuthorization& a) {
  const auto& b = a.Binding;
  const attachsupervisor::AttachmentID id(a.AttachmentID);
  return !(id.IsZero() || !(id == b.AttachmentID) || base::crypto::IsAllZero(b.ConsentRecordHash) ||
           base::crypto::IsAllZero(b.EffectiveGrantHash) || b.BootGeneration.IsZero() ||
           b.ChannelSlotID.IsZero() || b.ChannelGeneration == 0 || b.GrantVersion < 1 ||
           b.GrantVersion > static_cast<std::uint64_t>(INT64_MAX) ||
           !(b.AuthorizationExpiry > now) || a.EffectiveCapabilities.empty());
}

// The interceptors of the entries the runtime has, in their order: none, the
// one present, or a chain of both.
base::Result<std::shared_ptr<linkapi::OperationInterceptor>> interceptorOf(
    const ProductCurlRuntime& runtime) {
  std::vector<std::shared_ptr<linkapi::OperationInterceptor>> present;
  if (auto start = runtime.startLink()) present.push_back(std::move(start));
  if (auto endpoint = runtime.endpointAPI()) present.push_back(std::move(endpoint));
  if (present.empty()) return std::shared_ptr<linkapi::OperationInterceptor>();
  if (present.size() == 1) return present.front();
  auto chain = linkapi::NewInterceptorChain(std::move(present));
  if (!chain) return base::Fail(chain.error());
  return std::shared_ptr<linkapi::OperationInterceptor>(std::move(*chain));
}

struct factoryInputs {
  std::shared_ptr<ProductCurlRuntime> runtime;
  std::string endpointType;
  std::string endpointID;
  NativeCategoriesFunc nativeCategories;
  ProductCurlCallerFactory callers;
};

base::Result<std::shared_ptr<cspcurlhttp::Application>> buildApplication(
    const factoryInputs& in, const base::Context& ctx,
    const cspcurlruntime::ApplicationAuthorization& authorization) {
  const ProductCurlClock clock = [runtime = in.runtime] { return runtime->currentTime(); };
  const base::WallTime now = clock();
  if (now.IsZero() || ctx.Done() || !authorizationValid(now, authorization))
    return base::Fail(ErrApplicationAuthorization);
  const auto& snapshot = authorization.Binding;

  auto categories = in.nativeCategories(authorization.EffectiveCapabilities);
  if (!categories) return base::Fail(categories.error());
  const std::string sessionID = productCurlSessionID(authorization);

  ProductCurlCallerBuild built = in.callers(
      ProductCurlCallerConfig{sessionID, snapshot.AuthorizationExpiry, *categories, clock});
  if (built.Err || !built.Caller) {
    if (built.Caller) (void)built.Caller->Close();
    return base::Fail(ErrNativeCallerUnavailable);
  }
  std::shared_ptr<ProductCurlCaller> caller = std::move(built.Caller);
  const auto fail =
      [&caller](base::Error err) -> base::Result<std::shared_ptr<cspcurlhttp::Application>> {
    (void)caller->Close();
    return base::Fail(std::move(err));
  };

  auto base = productNativeSequenceBase(snapshot.ChannelGeneration);
  if (!base) return fail(base.error());
  auto interceptor = interceptorOf(*in.runtime);
  if (!interceptor) return fail(interceptor.error());

  linkapi::ServiceConfig config;
  config.EndpointType = in.endpointType;
  config.EndpointID = in.endpointID;
  config.SessionID = sessionID;
  config.ExpiresAt = systemTime(snapshot.AuthorizationExpiry);
  config.GrantVersion = static_cast<std::int64_t>(snapshot.GrantVersion);
  config.SequenceBase = *base;
  config.Capabilities = authorization.EffectiveCapabilities;
  config.Caller = caller;
  config.Interceptor = std::move(*interceptor);
  config.EffectiveGrantHash = snapshot.EffectiveGrantHash;
  // The session runs on the runtime's clock, as every other part of the host.
  auto service =
      linkapi::newServiceWithClock(std::move(config), [clock] { return systemTime(clock()); });
  if (!service) return fail(service.error());

  if (auto endpoint = in.runtime->endpointAPI()) {
    base::Error err = endpoint->Publish(in.endpointType, "available", "transport_restored",
                                        snapshot.AttachmentID, snapshot.BootGeneration, now);
    if (err && !base::Is(err, cspendpointcatalog::ErrAvailabilityUnchanged)) return fail(err);
  }

  auto supervisor = in.runtime->supervisor();
  if (!supervisor) return fail(ErrApplicationComposition);
  auto dispatcher = cspapplicationlink::Dispatcher::New(*service, &supervisor->OperationJournal(),
                                                        supervisor.get(), clock);
  if (!dispatcher) return fail(dispatcher.error());
  return std::shared_ptr<cspcurlhttp::Application>(std::make_shared<productCurlApplication>(
      std::move(*dispatcher), std::move(*service), snapshot, std::move(caller)));
}

}  // namespace

base::Result<std::vector<std::string>> productCurlNativeCategories(
    const std::vector<std::string>& capabilities) {
  if (capabilities.size() != std::size(kMaintenanceCapabilities))
    return base::Fail(ErrEffectiveCapability);
  std::set<std::string> distinct;
  for (std::size_t i = 0; i < capabilities.size(); ++i) {
    if (capabilities[i] != kMaintenanceCapabilities[i]) return base::Fail(ErrEffectiveCapability);
    if (!kCategories[i].empty()) distinct.emplace(kCategories[i]);
  }
  return std::vector<std::string>(distinct.begin(), distinct.end());
}

std::string productCurlSessionID(const cspcurlruntime::ApplicationAuthorization& authorization) {
  const auto& b = authorization.Binding;
  std::array<std::uint8_t, 8> generation{};
  for (int i = 0; i < 8; ++i)
    generation[static_cast<std::size_t>(i)] =
        static_cast<std::uint8_t>(b.ChannelGeneration >> (56 - 8 * i));
  const std::uint8_t zero = 0;
  const base::crypto::Digest32 digest =
      base::crypto::Sha256({base::AsBytes(kSessionIDLabel), base::ByteView(&zero, 1),
                            base::ByteView(authorization.AttachmentID), b.BootGeneration.view(),
                            b.ChannelSlotID.view(), base::ByteView(generation)});
  return "curl-" + base::EncodeBase64url(base::ByteView(digest));
}

base::Result<std::uint64_t> productNativeSequenceBase(std::uint64_t generation) {
  if (generation == 0 || generation >= kMaxChannelGeneration)
    return base::Fail(ErrSequenceGeneration);
  return generation << 20;
}

base::Result<cspcurlhttp::ApplicationFactory> newProductCurlApplicationFactory(
    std::shared_ptr<ProductCurlRuntime> runtime, std::string endpointType, std::string endpointID,
    NativeCategoriesFunc nativeCategories, ProductCurlCallerFactory callers) {
  if (!runtime || !runtime->supervisor() || endpointID.empty() || !nativeCategories || !callers)
    return base::Fail(ErrApplicationComposition);
  auto in = std::make_shared<const factoryInputs>(
      factoryInputs{std::move(runtime), std::move(endpointType), std::move(endpointID),
                    std::move(nativeCategories), std::move(callers)});
  return cspcurlhttp::ApplicationFactory(
      [in](const base::Context& ctx, const cspcurlruntime::ApplicationAuthorization& a) {
        return buildApplication(*in, ctx, a);
      });
}

}  // namespace cspsessionhosts
