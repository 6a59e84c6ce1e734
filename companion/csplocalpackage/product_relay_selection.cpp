// Producer relay selection: the pinned, recommended or fixed security node.
#include "companion/csplocalpackage/product_relay_selection.h"

#include <algorithm>
#include <charconv>

#include "companion/cspcompanionrecords/active_product_connection.h"
#include "companion/cspcompanionrecords/package_registry_time.h"
#include "companion/cspcompanionrecords/security_relay_choice.h"
#include "companion/cspconnectioninfo/clock_validity.h"
#include "companion/cspconnectioninfo/producer_trust.h"
#include "companion/cspidentity/identity_text.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/cspregistryv2/bootstrap_trust_store.h"
#include "companion/cspregistryv2/discovery_client.h"
#include "companion/cspregistryv2/relay_recommendation.h"
#include "companion/cspregistryv2/time_reference_error.h"

namespace csplocalpackage {

namespace {

namespace cci = cspconnectioninfo;
namespace rv2 = cspregistryv2;

// The node of `err`'s wrapping chain that carries a T itself; else a new
// error of a copy of the first T anywhere in the chain (inside a join).
template <typename T>
base::Error FindTyped(const base::Error& err) {
  for (base::Error e = err; e; e = e.Cause())
    if (dynamic_cast<const T*>(e.OwnDetail()) != nullptr) return e;
  if (const T* t = base::As<T>(err)) return base::Error::Typed(std::make_shared<T>(*t));
  return base::Error();
}

struct HostPort {
  std::string host;
  std::uint64_t port = 0;
};

// A canonical "host:port" or "[ipv6]:port" split at its last colon.
std::optional<HostPort> SplitRelayAddress(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  const std::string_view digits = address.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t port = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (port < 1 || port > 65535) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  return HostPort{std::string(host), port};
}

}  // namespace

base::Error safeProducerRelaySelectionError(const base::Error& err) {
  if (base::Error t = FindTyped<rv2::TimeReferenceError>(err)) return t;
  if (base::Error c = FindTyped<cci::ClockValidityError>(err)) return c;
  return ErrRelayTrustUnavailable;
}

base::Result<cci::VerifiedProducerTrust> LocalPackage::selectProducerRelayWithTime(
    const base::Context& ctx, const rv2::PublicTimeClient& time,
    const cci::VerifiedRegistryBootstrapTrust& bootstrap, const cspidentity::Binding& companion) {
  if (ctx.Done() || bootstrap.ProductRole() != "qs-companion" || companion.Validate() ||
      companion.Kind != cspidentity::kKindCompanion ||
      companion.Realm.text() != bootstrap.Manifest().Realm)
    return base::Fail(ErrRelaySelectionUnavailable);

  std::optional<base::Bytes> pinned;
  {
    std::lock_guard lock(connectionMu_);
    const cspcompanionrecords::activeProductConnection* earliest = nullptr;
    for (const auto& c : runningConnections_)
      if (c && (!earliest || c->runClaimOrder < earliest->runClaimOrder)) earliest = c.get();
    if (earliest) pinned = base::ToBytes(earliest->trust.RelayEndpoint().EndpointID.view());
  }

  auto setting = cspcompanionrecords::normalizeSecurityRelayChoice(securityRelay_);
  if (!setting) return base::Fail(setting.error());

  auto use = beginProducerUse(ctx);
  if (!use) return base::Fail(use.error());
  struct Release {
    std::function<void()> f;
    ~Release() {
      if (f) f();
    }
  } releaseUse{use->release};
  const base::Context& useCtx = use->ctx;

  if (!registryTime_) return base::Fail(ErrRegistryTimeOwnerUnavailable);
  auto bounds = time.Bounds();
  if (!bounds) return base::Fail(bounds.error());

  // A copy of the time client (it shares the caller's reference): the store
  // lives on in the discovery client that the package's Registry time keeps
  // refreshing after this call, when the caller's client may be gone.
  auto ownerTime = bootstrapTrustStore_.WithTimeSource([timeClient = time]() -> base::WallTime {
    auto b = timeClient.Bounds();
    return b ? b->upper : base::WallTime();
  });
  if (!ownerTime) return base::Fail(ownerTime.error());
  auto ownerStore = std::make_shared<const cspregistrytrust::Store>(std::move(*ownerTime));
  if (!ownerStore->InstallBootstrapVerified(bootstrap))
    return base::Fail(ErrRelaySelectionTrustUnavailable);

  auto discovery = rv2::NewDiscoveryClientWithPublicTime(
      std::make_shared<rv2::registryBootstrapTrustStore>(ownerStore), time, bootstrap);
  if (!discovery) return base::Fail(discovery.error());

  base::Result<cci::VerifiedSecurityNodeTrust> node = base::Fail(ErrRelayTrustUnavailable);
  if (pinned) {
    if (pinned->size() != 32) return base::Fail(ErrPinnedRelayRejected);
    node = (*discovery)->LookupSecurityNode(useCtx, *pinned);
  } else if (*setting == "auto") {
    auto recommendation = (*discovery)->RecommendSecurityRelay(useCtx);
    node = recommendation
               ? recommendation->VerifiedSecurityNode()
               : base::Result<cci::VerifiedSecurityNodeTrust>(base::Fail(recommendation.error()));
  } else {
    auto address = SplitRelayAddress(*setting);
    if (!address) return base::Fail(ErrFixedRelayRejected);
    node = (*discovery)->LookupSecurityNodeAddress(useCtx, address->host, address->port);
  }
  if (!node) return base::Fail(safeProducerRelaySelectionError(node.error()));

  auto nodeBounds = (*discovery)->RegistryTimeBounds();
  if (!nodeBounds) return base::Fail(nodeBounds.error());
  auto producer = cci::BindProducerSecurityNodeAt(bootstrap, companion, *node, nodeBounds->upper);
  if (!producer) return base::Fail(producer.error());

  const cci::FixedServiceEndpoint registryEndpoint = bootstrap.RegistryEndpoint();
  if (base::Error err = registryTime_->bind(producerContext_,
                                            cspcompanionrecords::discoveryRegistryTime(*discovery),
                                            registryEndpoint.EndpointID.view()))
    return base::Fail(err);
  // An active issued document keeps its node (produced issuance).
  return reuseActiveProducerNode(bootstrap, *producer, *node);
}

}  // namespace csplocalpackage
