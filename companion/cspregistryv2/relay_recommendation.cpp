#include "companion/cspregistryv2/relay_recommendation.h"

#include "companion/cspregistryv2/client_operations.h"
#include "companion/cspwire/cbor.h"

namespace cspregistryv2 {

base::Error RelayRecommendation::Validate() const {
  if (Domain != kRelayRecommendationDomain || !validChannel(Channel) ||
      MediaRelay.Status != kStatusUnavailable || !MediaRelay.Address.empty() ||
      SecurityRelay.validate(Channel, cspconnectioninfo::kServiceRelay))
    return ErrRelayRecommendationRejected;
  const std::size_t statement = SecurityNodeStatement.view().size();
  if (!SecurityRelay.NodeKeySHA256.view().empty()) {
    if (statement == 0 || statement > kMaxNodeStatementBytes) return ErrRelayNodeProofMissing;
  } else if (statement != 0 || !SecurityNodeStatement.IsNull()) {
    return ErrRelayNodeProofMismatch;
  }
  return {};
}

base::Result<cspconnectioninfo::VerifiedSecurityNodeTrust>
RelayRecommendation::VerifiedSecurityNode() const {
  if (!verifiedTime || !verifiedNode) return base::Fail(ErrRecommendationNoNodeProof);
  auto bounds = verifiedTime->bounds();
  if (!bounds || verifiedNode->RequireCurrentAt(bounds->lower) ||
      verifiedNode->RequireCurrentAt(bounds->upper))
    return base::Fail(ErrRecommendationNodeExpired);
  return *verifiedNode;
}

namespace {

base::Result<base::Bytes> recommendationPayload(std::string_view channel) {
  return cspwire::Marshal(RelayRecommendationRequest{std::string(kRelayRecommendationRequestDomain),
                                                     std::string(channel)});
}

}  // namespace

base::Result<PreparedRelayRecommendation> PrepareRelayRecommendation(const Client& client,
                                                                     std::string_view channel) {
  if (!validChannel(channel)) return base::Fail(ErrRelayRecommendationUnavailable);
  auto payload = recommendationPayload(channel);
  if (!payload) return base::Fail(payload.error());
  auto request = client.prepareWithAccount(kOpRelayRecommendation, *payload, "", {});
  if (!request) return base::Fail(request.error());
  return PreparedRelayRecommendation{*request, std::string(channel)};
}

base::Result<RelayRecommendation> ExecuteRelayRecommendation(
    const Client& client, const base::Context& ctx, const PreparedRelayRecommendation& prepared) {
  auto payload = recommendationPayload(prepared.channel);
  if (!prepared.request || !payload ||
      !preparedRequestMatches(prepared.request.get(), kOpRelayRecommendation, *payload))
    return base::Fail(ErrRelayRecommendationUnavailable);
  auto body = client.execute(ctx, *prepared.request);
  if (!body) return base::Fail(body.error());
  RelayRecommendation recommendation;
  if (body->Status != kStatusOK || cspwire::UnmarshalExact(body->Result.view(), recommendation) ||
      recommendation.Validate() || recommendation.Channel != prepared.channel)
    return base::Fail(ErrRelayRecommendationUnavailable);
  recommendation.SecurityRelay = cspconnectioninfo::cloneEndpoint(recommendation.SecurityRelay);
  return recommendation;
}

}  // namespace cspregistryv2
