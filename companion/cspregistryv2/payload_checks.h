// The per-operation checks the registry wire runs before a request is sent
// and when an answer arrives: one payload check per operation, and the result
// check of the Mobile route operations.
//
// The table is a value. DefaultOperationChecks() holds a row for every
// operation whose payload owner is part of the program; an operation without
// a row (and "time_reference", which never takes the prepared-request path)
// is refused with ErrOperation. A package that owns a payload adds its row to
// the default table where that table is built (payload_checks.cpp).
//
//   auto checks = cspregistryv2::DefaultOperationChecks()
//                     .WithPayloadCheck("target_route_lookup", myCheck);
//   base::Error err = cspregistryv2::ValidateOperationPayload(request, checks);
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "companion/cspregistryv2/request_records.h"
#include "companion/cspregistryv2/wire.h"

namespace cspregistryv2 {

inline const base::FixedError ErrChallengePayload{"Registry challenge payload rejected"};
inline const base::FixedError ErrCommitPayload{"Registry commit payload rejected"};
inline const base::FixedError ErrLookupPayload{"Registry lookup payload rejected"};
inline const base::FixedError ErrJoinLookupPayload{"Registry join lookup payload rejected"};
inline const base::FixedError ErrMediaTransportPayload{"Registry Media transport request rejected"};
inline const base::FixedError ErrRendezvousPayload{"Registry rendezvous payload rejected"};
inline const base::FixedError ErrSecurityNodeTrustPayload{
    "Registry Security node trust request rejected"};
inline const base::FixedError ErrRelayRecommendationPayload{
    "Registry Relay recommendation payload rejected"};
inline const base::FixedError ErrTargetRouteLookupPayload{"Registry target route lookup rejected"};
inline const base::FixedError ErrTargetRoutePublicationPayload{
    "Registry target route publication rejected"};
inline const base::FixedError ErrMobileRendezvousPayload{
    "Registry Mobile rendezvous payload rejected"};
inline const base::FixedError ErrPostJoinRendezvousPayload{
    "Registry post-Join rendezvous payload rejected"};

class OperationChecks {
 public:
  // A check of a request that already passed the shape check; it answers
  // with its operation's one failure text.
  using PayloadCheck = std::function<base::Error(const ServiceRequest&)>;
  // The Mobile route result check: (Result bytes, the request's Audience).
  using ResultCheck = std::function<base::Error(base::ByteView result, std::string_view audience)>;

  // A copy with the row of `operation` set (replacing one there was).
  OperationChecks WithPayloadCheck(std::string_view operation, PayloadCheck check) const;
  // A copy with the Mobile route result check set.
  OperationChecks WithMobileRouteResultCheck(ResultCheck check) const;

  // The row's answer; ErrOperation without one.
  base::Error CheckPayload(const ServiceRequest& request) const;
  // The Mobile route result check's answer, collapsed to ErrMobileRouteResult;
  // ErrMobileRouteResult when no check is set.
  base::Error CheckMobileRouteResult(base::ByteView result, std::string_view audience) const;

 private:
  std::map<std::string, PayloadCheck, std::less<>> payload_;
  ResultCheck mobileRouteResult_;
};

// Rows for "challenge", "commit", "lookup", "join_lookup", "media_transport",
// "rendezvous_ticket", "mobile_rendezvous_ticket", "relay_recommendation",
// "post_join_rendezvous_ticket", "security_node_trust" (hosts checked with the fixed-service
// address rule) and the four target route operations (target_route.h: the lookup decoder; the
// publication decoder, whose route carries Mobile metadata exactly for
// "mobile_target_route_publish"), and the Mobile route result check
// (validMobileRouteResult). Built once; shared read-only.
const OperationChecks& DefaultOperationChecks();

// The shape check (its error unchanged), then `checks`' row.
base::Error ValidateOperationPayload(const ServiceRequest& request, const OperationChecks& checks);

// The "security_node_trust" row for a given fixed service address rule.
OperationChecks::PayloadCheck SecurityNodeTrustPayloadCheck(FixedServiceAddressCheck addressCheck);

}  // namespace cspregistryv2
