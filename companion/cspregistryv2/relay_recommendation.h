// The "relay_recommendation" operation: which security relay to use on an
// artifact channel, with the registry's signed statement about the relay's
// node when the relay runs as a security node.
//
//   auto prepared = PrepareRelayRecommendation(*client, "production");
//   auto recommendation = ExecuteRelayRecommendation(*client, ctx, *prepared);
//
// A recommendation fresh from the registry carries no verified node: the
// discovery client (discovery_client.h) verifies the statement at the
// response's authenticated time and attaches the node and that time;
// VerifiedSecurityNode then answers for as long as both stay current.
// Every failure comes with an empty record.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/cspconnectioninfo/connection_body.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/cspconnectioninfo/security_node.h"
#include "companion/cspregistryv2/authenticated_time.h"
#include "companion/cspregistryv2/client.h"
#include "companion/cspregistryv2/request_records.h"

namespace cspregistryv2 {

inline constexpr std::string_view kRelayRecommendationDomain = "QS Relay recommendation v1";
inline constexpr std::size_t kMaxNodeStatementBytes = 4096;

inline const base::FixedError ErrRelayRecommendationUnavailable{
    "Registry Relay recommendation unavailable"};
inline const base::FixedError ErrRelayRecommendationRejected{
    "Registry Relay recommendation rejected"};
inline const base::FixedError ErrRelayNodeProofMissing{"Registry Relay node proof missing"};
inline const base::FixedError ErrRelayNodeProofMismatch{
    "Registry Relay node proof/endpoint mismatch"};
inline const base::FixedError ErrRecommendationNoNodeProof{
    "Relay recommendation has no authenticated node/time proof"};
inline const base::FixedError ErrRecommendationNodeExpired{
    "Relay recommendation node/time proof expired"};

struct RelayRecommendation {
  std::string Domain;   // kRelayRecommendationDomain
  std::string Channel;  // the requested channel
  cspconnectioninfo::FixedServiceEndpoint SecurityRelay;
  cspconnectioninfo::OptionalMediaRelay MediaRelay;  // "unavailable", no address
  base::NullableBytes SecurityNodeStatement;         // 1 to 4096 bytes with a node key digest

  // Never encoded: filled by the discovery client once the statement
  // verified at the answer's authenticated time.
  std::optional<cspconnectioninfo::VerifiedSecurityNodeTrust> verifiedNode;
  std::shared_ptr<const authenticatedTime> verifiedTime;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = RelayRecommendation;
    return cspwire::CborRecord(Field<&R::Domain>(1), Field<&R::Channel>(2),
                               Field<&R::SecurityRelay>(3), Field<&R::MediaRelay>(4),
                               Field<&R::SecurityNodeStatement>(5, cspwire::kOmitEmpty));
  }

  // In order: ErrRelayRecommendationRejected (label, channel, media relay
  // not exactly "unavailable" without address, relay endpoint invalid for
  // the channel and the relay service); ErrRelayNodeProofMissing (a node key
  // digest without a statement of 1 to 4096 bytes); ErrRelayNodeProofMismatch
  // (a statement without a node key digest).
  base::Error Validate() const;

  // The attached node, required current at both bounds of the attached time
  // (600 s). ErrRecommendationNoNodeProof without them;
  // ErrRecommendationNodeExpired for any failure.
  base::Result<cspconnectioninfo::VerifiedSecurityNodeTrust> VerifiedSecurityNode() const;
};

struct PreparedRelayRecommendation {
  std::shared_ptr<preparedRequest> request;
  std::string channel;
};

// ErrRelayRecommendationUnavailable for an unknown channel; the encoder's and
// the preparation's errors unchanged.
base::Result<PreparedRelayRecommendation> PrepareRelayRecommendation(const Client& client,
                                                                     std::string_view channel);

// One execution; its error unchanged. Every other failure (the prepared
// request no longer carries the payload, not "ok", an inexact or invalid
// result, another channel): ErrRelayRecommendationUnavailable.
base::Result<RelayRecommendation> ExecuteRelayRecommendation(
    const Client& client, const base::Context& ctx, const PreparedRelayRecommendation& prepared);

}  // namespace cspregistryv2
