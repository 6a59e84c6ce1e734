#include "companion/cspregistryv2/security_node_metadata.h"

#include <algorithm>

#include "base/ct.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/cspregistryv2/client_operations.h"
#include "companion/cspregistryv2/client_registry_time.h"
#include "companion/cspwire/cbor.h"

namespace cspregistryv2 {
namespace {

SecurityNodeTrustRequest nodeRequest(const PreparedSecurityNodeTrust& p) {
  SecurityNodeTrustRequest r{std::string(kSecurityNodeTrustRequestDomain), p.channel, {}, {}, 0};
  if (!p.host.empty()) {
    r.Host = p.host;
    r.Port = p.port;
  } else {
    r.EndpointID = base::NullableBytes(base::ByteView(p.endpointID));
  }
  return r;
}

base::Result<PreparedSecurityNodeTrust> prepareNode(const Client& client,
                                                    PreparedSecurityNodeTrust prepared,
                                                    const base::Error& refusal) {
  SecurityNodeTrustRequest request = nodeRequest(prepared);
  if (request.Validate(cspconnectioninfo::ValidateFixedServiceAddress)) return base::Fail(refusal);
  auto payload = cspwire::Marshal(request);
  if (!payload) return base::Fail(payload.error());
  auto prepRequest = client.prepareWithAccount(kOpSecurityNodeTrust, *payload, "", {});
  if (!prepRequest) return base::Fail(prepRequest.error());
  prepared.request = *prepRequest;
  return prepared;
}

}  // namespace

base::Result<PreparedSecurityNodeTrust> PrepareSecurityNodeTrust(const Client& client,
                                                                 std::string_view channel,
                                                                 base::ByteView endpointID) {
  PreparedSecurityNodeTrust prepared;
  prepared.channel = std::string(channel);
  // Anything but 32 non-zero bytes fails the request check below.
  if (endpointID.size() != prepared.endpointID.size() || base::crypto::IsAllZero(endpointID))
    return base::Fail(ErrSecurityNodeTrustUnavailable);
  std::copy(endpointID.begin(), endpointID.end(), prepared.endpointID.begin());
  return prepareNode(client, std::move(prepared), ErrSecurityNodeTrustUnavailable);
}

base::Result<PreparedSecurityNodeTrust> PrepareSecurityNodeAddressTrust(const Client& client,
                                                                        std::string_view channel,
                                                                        std::string_view host,
                                                                        std::uint64_t port) {
  PreparedSecurityNodeTrust prepared;
  prepared.channel = std::string(channel);
  prepared.host = std::string(host);
  prepared.port = port;
  if (host.empty()) return base::Fail(ErrSecurityNodeAddressUnavailable);
  return prepareNode(client, std::move(prepared), ErrSecurityNodeAddressUnavailable);
}

base::Result<cspconnectioninfo::VerifiedSecurityNodeTrust> ExecuteSecurityNodeTrust(
    const Client& client, const base::Context& ctx, const PreparedSecurityNodeTrust& prepared,
    const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust) {
  const bool byAddress = !prepared.host.empty();
  if (!prepared.request || trust.RequireCurrentAt(client.wallNow()) ||
      trust.Channel() != prepared.channel ||
      (byAddress && !base::crypto::IsAllZero(prepared.endpointID)) ||
      (!byAddress && prepared.port != 0))
    return base::Fail(ErrSecurityNodeTrustUnavailable);
  auto payload = cspwire::Marshal(nodeRequest(prepared));
  if (!payload || !preparedRequestMatches(prepared.request.get(), kOpSecurityNodeTrust, *payload))
    return base::Fail(ErrSecurityNodeTrustUnavailable);

  auto body = client.execute(ctx, *prepared.request);
  if (!body) return base::Fail(body.error());
  if (body->Status != kStatusOK) return base::Fail(ErrSecurityNodeTrustUnavailable);
  auto node = verifyNodeForResponse(body->Result.view(), *prepared.request, trust);
  if (!node) return base::Fail(ErrSecurityNodeTrustUnavailable);
  const cspconnectioninfo::FixedServiceEndpoint endpoint = node->Endpoint();
  const bool selected =
      byAddress ? endpoint.Host == prepared.host && endpoint.Port == prepared.port
                : endpoint.EndpointID.view().size() == 32 &&
                      base::crypto::ConstantTimeEqual(endpoint.EndpointID.view(),
                                                      base::ByteView(prepared.endpointID));
  if (!selected) return base::Fail(ErrSecurityNodeTrustUnavailable);
  return node;
}

}  // namespace cspregistryv2
