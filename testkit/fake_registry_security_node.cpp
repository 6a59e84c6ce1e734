// The fake registry's security node answers: a relay recommendation and a
// node's signed statement, both naming the one node a test installs.
#include <algorithm>

#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/cspregistryv2/relay_recommendation.h"
#include "companion/cspregistryv2/request_records.h"
#include "companion/cspwire/cbor.h"
#include "testkit/fake_registry.h"

namespace testkit {
namespace {

namespace cci = cspconnectioninfo;
namespace rv2 = cspregistryv2;

constexpr std::uint64_t kMinuteMS = 60000;
constexpr std::uint64_t kDayMS = 86400000;

}  // namespace

void FakeRegistry::SetSecurityNode(SecurityNode node) {
  // The factory only reads the "security-node" key made in the constructor.
  node.relay = trust_.SecurityNodeRelay(std::move(node.relay));
  std::lock_guard lock(mu_);
  securityNode_ = std::move(node);
}

cci::FixedServiceEndpoint FakeRegistry::SecurityNodeEndpoint() const {
  std::lock_guard lock(mu_);
  return securityNode_ ? securityNode_->relay : cci::FixedServiceEndpoint{};
}

base::Bytes FakeRegistry::SecurityNodeStatement(std::uint64_t issuedAtMS) const {
  std::optional<SecurityNode> node;
  {
    std::lock_guard lock(mu_);
    node = securityNode_;
  }
  if (!node) return {};
  auto endpoint = cspwire::Marshal(node->relay);
  if (!endpoint) return {};
  auto& trust =
      const_cast<TrustFactory&>(trust_);  // signing only reads keys made in the constructor
  const std::uint64_t at = node->issuedAtMS != 0 ? node->issuedAtMS : issuedAtMS - kMinuteMS;
  cspidentity::SecurityNodeStatementBody body =
      trust.NodeStatement(options_.audience, bundle_.PreferredKeyID, at, *endpoint);
  body.Channel = node->channel;
  body.Realm = cspidentity::Realm(options_.realm);
  body.ServiceManifestSHA256 = base::NullableBytes(base::ByteView(node->manifestSHA256));
  body.NodeID = node->nodeID;
  body.NodeKeySHA256 = node->relay.NodeKeySHA256;
  body.NodeRevision = node->nodeRevision;
  body.ExpiresAtMS = node->expiresAtMS != 0 ? node->expiresAtMS : at + kDayMS;
  return trust.SignNodeStatement(kPreferredKeyName, body);
}

RegistryAnswer FakeRegistry::RelayRecommendation(const RegistryCall& call) {
  rv2::RelayRecommendationRequest request;
  if (cspwire::UnmarshalExact(call.request.Payload.view(), request) || request.Validate())
    return RegistryAnswer::Unavailable();
  rv2::RelayRecommendation answer;
  {
    std::lock_guard lock(mu_);
    if (!securityNode_ || securityNode_->channel != request.Channel)
      return RegistryAnswer::Unavailable();
    answer.SecurityRelay = securityNode_->relay;
  }
  answer.Domain = std::string(rv2::kRelayRecommendationDomain);
  answer.Channel = request.Channel;
  answer.MediaRelay.Status = "unavailable";
  answer.SecurityNodeStatement = SecurityNodeStatement(call.issuedAtMS);
  auto encoded = cspwire::Marshal(answer);
  return {encoded ? std::move(*encoded) : base::Bytes{}};
}

RegistryAnswer FakeRegistry::SecurityNodeTrust(const RegistryCall& call) {
  rv2::SecurityNodeTrustRequest request;
  if (cspwire::UnmarshalExact(call.request.Payload.view(), request) ||
      request.Validate(cci::ValidateFixedServiceAddress))
    return RegistryAnswer::Unavailable();
  {
    std::lock_guard lock(mu_);
    if (!securityNode_ || securityNode_->channel != request.Channel)
      return RegistryAnswer::Unavailable();
    const cci::FixedServiceEndpoint& relay = securityNode_->relay;
    const bool named =
        request.Host.empty()
            ? request.EndpointID.view().size() == relay.EndpointID.view().size() &&
                  std::equal(request.EndpointID.view().begin(), request.EndpointID.view().end(),
                             relay.EndpointID.view().begin())
            : request.Host == relay.Host && request.Port == relay.Port;
    if (!named) return RegistryAnswer::Unavailable();
  }
  return {SecurityNodeStatement(call.issuedAtMS)};
}

}  // namespace testkit
