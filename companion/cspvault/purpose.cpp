#include "companion/cspvault/purpose.h"

#include <algorithm>
#include <ostream>
#include <set>

namespace cspvault {
namespace {

// Filled once; only read afterwards, so any thread may look names up.
const std::set<std::string, std::less<>>& validPurposes() {
  static const std::set<std::string, std::less<>> set(RegisteredPurposes().begin(),
                                                      RegisteredPurposes().end());
  return set;
}

}  // namespace

const std::vector<std::string_view>& RegisteredPurposes() {
  static const std::vector<std::string_view> names = {
      "vault_header_check",
      "vault_manifest",
      "companion_identity",
      "controller_identity",
      "public_identity_registry",
      "mobile_identity",
      "opaque_server_setup",
      "opaque_client_credential",
      "opaque_registration_record",
      "opaque_binding_record",
      "consent_record",
      "authorized_receipt",
      "attachment_state",
      "raw_curl_attachment",
      "channel_slot_state",
      "mobile_start_request",
      "mobile_start_owner_quota",
      "mobile_start_forgotten_unknown",
      "operation_journal",
      "operation_idempotency_index",
      "operation_owner_quota",
      "audit_log",
      "endpoint_catalog",
      "endpoint_event_cursor",
      "mobile_detach_state",
      "mobile_detach_consumption",
      "agent_prepared_request",
      "agent_prepared_upload",
      "relay_state_index",
      "relay_state_chunk",
      "connection_intake",
      "connection_attempt_index",
      "connection_attempt_chunk",
      "settings",
      "connection_issuance",
      "registry_large_state_enrollment",
      "registry_signing_authority",
      "status2_recovery",
      "prepared_reconciliation_cleanup",
      "credential_head",
  };
  return names;
}

bool Purpose::Valid() const { return validPurposes().contains(text_); }

bool Purpose::Reserved() const {
  return text_ == "vault_header_check" || text_ == "vault_manifest";
}

void PrintTo(const Purpose& p, std::ostream* os) { *os << '"' << p.text() << '"'; }

bool LeadingDomain(base::ByteView plaintext, std::string& domain) {
  cspwire::CborReader r(plaintext);
  std::size_t count = 0;
  std::uint64_t key = 0;
  return r.BeginMap(count) && count > 0 && r.ReadUint(key) && key == 1 && r.ReadText(domain);
}

}  // namespace cspvault
