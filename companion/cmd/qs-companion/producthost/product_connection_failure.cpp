#include "companion/cmd/qs-companion/producthost/product_connection_failure.h"

#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "companion/cmd/qs-companion/instancelease/instance_lease.h"
#include "companion/cspapplicationruntime/preparation.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspcarrier/tls_conn.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/cspconnectioninfo/clock_validity.h"
#include "companion/cspjoinruntime/join.h"
#include "companion/cspregistryv2/challenge_failure.h"
#include "companion/cspregistryv2/time_reference_error.h"

namespace producthost {

namespace {

using Table = std::unordered_map<std::string_view, std::string_view>;

constexpr std::string_view kDefaultSentence =
    "Connection could not be securely prepared. Retry; no security check has been bypassed.";

std::string blocked(std::string_view code) {
  return "Connection preparation blocked [" + std::string(code) +
         "]. No security check has been bypassed.";
}

std::string clockSentence(bool notYetValid, bool connectionInfo) {
  if (notYetValid && !connectionInfo) {
    return "Connection blocked: the authenticated Relay proof is not yet active at the verified "
           "connection time. Prepare a fresh connection using Registry time; the device clock "
           "does not need to be synchronized.";
  }
  if (notYetValid) {
    return "Connection blocked: the signed connection invitation is not yet active at the "
           "verified Registry time. Prepare a fresh connection.";
  }
  if (!connectionInfo) {
    return "Connection blocked: the signed Relay proof has expired. Prepare a fresh connection.";
  }
  return "Connection blocked: the signed connection invitation has expired. Prepare a fresh "
         "connection.";
}

const Table& stageSentences() {
  static const Table table = {
      {"relay_open",
       "Connection blocked: the Relay did not accept the authenticated Companion channel."},
      {"route_publish",
       "Connection blocked: the prepared Companion route could not be published to the "
       "Registry."},
      {"join_authentication",
       "Connection blocked during pairing: the controller request could not be authenticated or "
       "approved."},
      {"join_classification",
       "Connection stopped before the security-code check: the incoming pairing request was "
       "incomplete or invalid. Retry with a fresh connection code."},
      {"enrollment_exchange",
       "Pairing was approved, but the enrollment exchange could not be completed."},
      {"post_join_ticket",
       "Post-pairing connection blocked: the Registry authorization for the Login route could "
       "not be obtained."},
      {"post_join_waiting",
       "Post-pairing connection stopped: the prepared Login endpoint could not be paired with "
       "the controller."},
      {"post_join_registration",
       "Post-pairing connection blocked: the authenticated Login endpoint could not be "
       "registered with the Relay."},
  };
  return table;
}

const Table& challengeCodes() {
  static const Table table = {
      {"dial", "PRODUCER_CHALLENGE_DIAL"},
      {"result", "PRODUCER_CHALLENGE_RESULT"},
      {"prepare", "PRODUCER_CHALLENGE_PREPARE"},
      {"request", "PRODUCER_CHALLENGE_REQUEST"},
      {"prewrite", "PRODUCER_CHALLENGE_PREWRITE"},
      {"response", "PRODUCER_CHALLENGE_RESPONSE"},
      {"transport", "PRODUCER_CHALLENGE_TRANSPORT"},
      {"signed_status", "PRODUCER_CHALLENGE_SIGNED_STATUS"},
      {"response_http_type", "PRODUCER_CHALLENGE_HTTP_TYPE"},
      {"response_http_status", "PRODUCER_CHALLENGE_HTTP_STATUS"},
      {"response_http_length", "PRODUCER_CHALLENGE_HTTP_LENGTH"},
      {"response_http_body_io", "PRODUCER_CHALLENGE_HTTP_BODY_IO"},
      {"response_http_encoding", "PRODUCER_CHALLENGE_HTTP_ENCODING"},
      {"response_http_roundtrip", "PRODUCER_CHALLENGE_HTTP_ROUNDTRIP"},
      {"response_http_roundtrip_io", "PRODUCER_CHALLENGE_HTTP_IO"},
      {"response_http_roundtrip_tls", "PRODUCER_CHALLENGE_HTTP_TLS"},
      {"response_http_roundtrip_deadline", "PRODUCER_CHALLENGE_HTTP_DEADLINE"},
      {"response_http_roundtrip_cancelled", "PRODUCER_CHALLENGE_HTTP_CANCELLED"},
  };
  return table;
}

constexpr std::string_view kOwnerSentence =
    "Connection blocked: the local Companion state cannot be opened with private owner "
    "permissions. Check the Companion state directory for this user; do not disable the "
    "permission checks.";
constexpr std::string_view kTimeUnavailableSentence =
    "Connection blocked: fresh authenticated Registry time is unavailable. Retry; if this "
    "persists, check Registry reachability and its time synchronization.";

const Table& exactSentences() {
  static const Table table = {
      {"owner-private file unavailable", kOwnerSentence},
      {"owner-private directory unavailable", kOwnerSentence},
      {"owner-private handle DACL rejected", kOwnerSentence},
      {"owner-private handle access rejected", kOwnerSentence},
      {"owner-private handle owner rejected", kOwnerSentence},
      {"owner-private file identity rejected", kOwnerSentence},
      {"Companion instance lock is unsafe", kOwnerSentence},
      {"Companion instance directory permissions are unsafe", kOwnerSentence},
      {"Companion instance directory is unsafe", kOwnerSentence},
      {"Companion Registry time unavailable", kTimeUnavailableSentence},
      {"Companion Registry time not acquired", kTimeUnavailableSentence},
      {"Registry time reference unavailable", kTimeUnavailableSentence},
      {"Registry time reference expired or continuous clock unavailable", kTimeUnavailableSentence},
      {"Registry Companion Relay trust unavailable",
       "Connection blocked: the Registry did not provide a verifiable Relay assignment. Check "
       "Registry availability and the configured Relay."},
      {"portable Companion product Join mode rejected",
       "Connection blocked: the incoming pairing request selected an unsupported connection "
       "mode."},
      {"portable Companion product Join intent rejected",
       "Connection stopped before the security-code check: the incoming pairing request was "
       "incomplete or invalid. Retry with a fresh connection code."},
      {"portable Companion product Relay channel rejected",
       "Connection blocked: the Relay did not accept the authenticated Companion channel."},
      {"portable Companion product Relay ticket unavailable",
       "Connection blocked: a current authenticated Relay ticket could not be obtained."},
  };
  return table;
}

const Table& diagnosticCodes() {
  static const Table table = {
      {"portable Companion ConnectionInfo construction rejected",
       "CONNECTION_INFO_CONSTRUCTION_REJECTED"},
      {"portable Companion producer final projection rejected",
       "CONNECTION_INFO_FINAL_PROJECTION_REJECTED"},
      {"portable Companion identity does not match producer authority",
       "CONNECTION_INFO_IDENTITY_MISMATCH"},
      {"portable Companion identity unavailable", "CONNECTION_INFO_IDENTITY_UNAVAILABLE"},
      {"portable Companion producer authority unavailable",
       "CONNECTION_INFO_PRODUCER_AUTHORITY_UNAVAILABLE"},
      {"portable Companion producer clock unavailable",
       "CONNECTION_INFO_PRODUCER_CLOCK_UNAVAILABLE"},
      {"portable Companion ConnectionInfo producer closed", "CONNECTION_INFO_PRODUCER_CLOSED"},
      {"portable Companion ConnectionInfo producer unavailable",
       "CONNECTION_INFO_PRODUCER_UNAVAILABLE"},
      {"portable Companion connection issuance projection rejected",
       "CONNECTION_INFO_PROJECTION_REJECTED"},
      {"portable Companion ConnectionInfo seal rejected", "CONNECTION_INFO_SEAL_REJECTED"},
      {"portable Companion ConnectionInfo signature rejected",
       "CONNECTION_INFO_SIGNATURE_REJECTED"},
      {"active Companion connection issuance blocks replacement",
       "ISSUANCE_ACTIVE_BLOCKS_REPLACEMENT"},
      {"portable Companion adopted issuance authority rejected",
       "ISSUANCE_ADOPTED_AUTHORITY_REJECTED"},
      {"portable Companion adoption clock unavailable", "ISSUANCE_ADOPTION_CLOCK_UNAVAILABLE"},
      {"Companion connection issuance clock rejected", "ISSUANCE_CLOCK_REJECTED"},
      {"Companion connection issuance clock unavailable", "ISSUANCE_CLOCK_UNAVAILABLE"},
      {"portable Companion producer final authority unavailable",
       "ISSUANCE_FINAL_AUTHORITY_UNAVAILABLE"},
      {"Companion connection issuance freshness rejected", "ISSUANCE_FRESHNESS_REJECTED"},
      {"Companion connection issuance precommit freshness rejected",
       "ISSUANCE_PRECOMMIT_FRESHNESS"},
      {"Companion connection issuance publish freshness rejected", "ISSUANCE_PUBLISH_FRESHNESS"},
      {"Companion connection issuance record rejected", "ISSUANCE_RECORD_REJECTED"},
      {"Companion connection issuance requires restart adoption",
       "ISSUANCE_RESTART_ADOPTION_REQUIRED"},
      {"Companion connection issuance restart freshness rejected", "ISSUANCE_RESTART_FRESHNESS"},
      {"Companion connection issuance restart precommit freshness rejected",
       "ISSUANCE_RESTART_PRECOMMIT_FRESHNESS"},
      {"Companion connection issuance restart publish freshness rejected",
       "ISSUANCE_RESTART_PUBLISH_FRESHNESS"},
      {"Companion connection issuance restart return freshness rejected",
       "ISSUANCE_RESTART_RETURN_FRESHNESS"},
      {"Companion connection issuance restart state blocks adoption",
       "ISSUANCE_RESTART_STATE_BLOCKS_ADOPTION"},
      {"Companion connection issuance restart state unavailable",
       "ISSUANCE_RESTART_STATE_UNAVAILABLE"},
      {"Companion connection issuance return freshness rejected", "ISSUANCE_RETURN_FRESHNESS"},
      {"Companion connection issuance state blocks replacement",
       "ISSUANCE_STATE_BLOCKS_REPLACEMENT"},
      {"Companion connection issuance store rejected", "ISSUANCE_STORE_REJECTED"},
      {"Companion connection issuance Vault record rejected", "ISSUANCE_VAULT_RECORD_REJECTED"},
      {"Companion connection issuance wall clock rejected", "ISSUANCE_WALL_CLOCK_REJECTED"},
      {"Companion connection issuance wall rollback rejected", "ISSUANCE_WALL_HIGHWATER_ROLLBACK"},
      {"customer Companion account owner unavailable", "LOCAL_ACCOUNT_OWNER_UNAVAILABLE"},
      {"customer Companion account state unavailable", "LOCAL_ACCOUNT_STATE_UNAVAILABLE"},
      {"local Companion account target unavailable", "LOCAL_ACCOUNT_TARGET_UNAVAILABLE"},
      {"Companion pending node approval changed", "PENDING_NODE_APPROVAL_CHANGED"},
      {"Companion pending node authority rejected", "PENDING_NODE_AUTHORITY_REJECTED"},
      {"Companion pending node authority unavailable", "PENDING_NODE_AUTHORITY_UNAVAILABLE"},
      {"Companion pending node endpoint changed", "PENDING_NODE_ENDPOINT_CHANGED"},
      {"portable Companion post-Join identity rejected", "POST_JOIN_IDENTITY_REJECTED"},
      {"portable Companion post-Join identity unavailable", "POST_JOIN_IDENTITY_UNAVAILABLE"},
      {"portable Companion post-Join owner unavailable", "POST_JOIN_OWNER_UNAVAILABLE"},
      {"portable Companion post-Join Registry unavailable", "POST_JOIN_REGISTRY_UNAVAILABLE"},
      {"portable Companion post-Join RouteSet authority unavailable",
       "POST_JOIN_ROUTESET_AUTHORITY_UNAVAILABLE"},
      {"embedded Companion producer authority rejected", "PRODUCER_AUTHORITY_REJECTED"},
      {"portable Companion product authority unavailable", "PRODUCER_AUTHORITY_UNAVAILABLE"},
      {"portable Companion product connection already prepared",
       "PRODUCER_CONNECTION_ALREADY_PREPARED"},
      {"portable Companion product connection raced", "PRODUCER_CONNECTION_RACED"},
      {"portable Companion product connection unavailable", "PRODUCER_CONNECTION_UNAVAILABLE"},
      {"embedded Companion producer value rejected", "PRODUCER_EMBEDDED_VALUE_REJECTED"},
      {"external Companion producer realm rejected", "PRODUCER_EXTERNAL_REALM_REJECTED"},
      {"portable Companion product identity unavailable", "PRODUCER_IDENTITY_UNAVAILABLE"},
      {"embedded Companion package trust unavailable", "PRODUCER_PACKAGE_TRUST_UNAVAILABLE"},
      {"portable Companion Registry registration authority changed",
       "PRODUCER_REGISTRATION_AUTHORITY_CHANGED"},
      {"portable Companion Registry registration challenge unavailable",
       "PRODUCER_REGISTRATION_CHALLENGE_UNAVAILABLE"},
      {"portable Companion Registry registration already consumed",
       "PRODUCER_REGISTRATION_CONSUMED"},
      {"portable Companion Registry registration expired", "PRODUCER_REGISTRATION_EXPIRED"},
      {"portable Companion Registry registration issuance mismatch",
       "PRODUCER_REGISTRATION_ISSUANCE_MISMATCH"},
      {"portable Companion Registry registration issuance rejected",
       "PRODUCER_REGISTRATION_ISSUANCE_REJECTED"},
      {"portable Companion Registry registration rejected", "PRODUCER_REGISTRATION_REJECTED"},
      {"portable Companion Registry registration unavailable", "PRODUCER_REGISTRATION_UNAVAILABLE"},
      {"portable Companion product Registry authority unavailable",
       "PRODUCER_REGISTRY_AUTHORITY_UNAVAILABLE"},
      {"embedded Companion release authority unavailable",
       "PRODUCER_RELEASE_AUTHORITY_UNAVAILABLE"},
      {"embedded Companion release manifest rejected", "PRODUCER_RELEASE_MANIFEST_REJECTED"},
      {"embedded Companion product release rejected", "PRODUCER_RELEASE_REJECTED"},
      {"embedded Companion service authority unavailable",
       "PRODUCER_SERVICE_AUTHORITY_UNAVAILABLE"},
      {"embedded Companion service realm rejected", "PRODUCER_SERVICE_REALM_REJECTED"},
      {"portable Companion product clock unavailable", "PRODUCT_CONNECTION_CLOCK_UNAVAILABLE"},
      {"portable Companion product ConnectionInfo mismatch", "PRODUCT_CONNECTION_INFO_MISMATCH"},
      {"portable Companion product ConnectionInfo rejected", "PRODUCT_CONNECTION_INFO_REJECTED"},
  };
  return table;
}

}  // namespace

std::string productPreparationDiagnosticCode(const base::Error& err) {
  const Table& codes = diagnosticCodes();
  base::Error cur = err;
  for (int i = 0; i < 8 && cur; ++i, cur = cur.Cause()) {
    auto it = codes.find(cur.Message());
    if (it != codes.end()) return std::string(it->second);
  }
  return "";
}

std::string productConnectionFailureMessage(const base::Error& err) {
  if (!err) return std::string(kDefaultSentence);
  if (base::Is(err, instancelease::ErrMobileStartNeedsParked)) {
    return "Another Companion is still active on this computer. Use that session, or end it "
           "locally before starting a new one from Mobile. No existing session was replaced.";
  }
  // A registry time error's own text is the sentence of its kind.
  if (auto* t = base::As<cspregistryv2::TimeReferenceError>(err)) return t->Message();
  if (auto* c = base::As<cspconnectioninfo::ClockValidityError>(err)) {
    return clockSentence(c->NotYetValid, c->ConnectionInfo);
  }
  if (auto* j = base::As<cspjoinruntime::AuthenticationFailure>(err)) return j->Message();
  if (auto* p = base::As<cspcompanionrecords::ProductPairingFailure>(err)) return p->Message();
  if (auto* s = base::As<cspcompanionrecords::ProductConnectionStageError>(err)) {
    auto it = stageSentences().find(s->Stage);
    if (it != stageSentences().end()) return std::string(it->second);
  }
  if (base::Is(err, cspcarrier::ErrTLSCertificate)) {
    return "Connection blocked: the server certificate could not be verified.";
  }
  if (base::Is(err, base::ErrDeadlineExceeded)) {
    return "Connection preparation timed out. Check the network and retry.";
  }
  if (base::As<cspcarrier::NetworkOperationError>(err) != nullptr) {
    return "Registry or Relay could not be reached. Check the network and retry.";
  }
  {
    auto it = challengeCodes().find(cspregistryv2::ChallengeFailureStage(err));
    if (it != challengeCodes().end()) return blocked(it->second);
  }
  {
    auto it = exactSentences().find(err.Message());
    if (it != exactSentences().end()) return std::string(it->second);
  }
  if (std::string code = productPreparationDiagnosticCode(err); !code.empty()) return blocked(code);
  return std::string(kDefaultSentence);
}

void writeProductConnectionFailure(std::ostream& out, const base::Error& err) {
  if (!err) return;
  out << "qs-companion: " << productConnectionFailureMessage(err) << "\n";
  out.flush();
}

bool productInvitationFailureNeedsDiagnostic(const base::Error& err) {
  if (!err) return false;
  for (const base::Error* quiet :
       {&base::ErrCanceled, &cspapplicationruntime::ErrAuthorizationExpired,
        &cspcompanionrecords::ErrProductInvitationExpired,
        &cspcompanionrecords::ErrProductUnpairedRouteClosed,
        &cspcompanionrecords::ErrPreparedReconciliationCompleted}) {
    if (base::Is(err, *quiet)) return false;
  }
  return true;
}

}  // namespace producthost
