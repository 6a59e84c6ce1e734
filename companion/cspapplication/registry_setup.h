// Registry setup and runtime lease messages: two request and response pairs
// of the application protocol that are not agent calls.
//
// Every document is decoded strictly (payload.h) and must also carry exactly
// the member set of its action or state, none of them null
// (cspwire::RequireJSONObjectFields), within 60000 bytes for registry setup,
// 4200 for a lease request and 128 for a lease response. Each pair has one
// refusal, without detail: "Registry setup rejected" or "runtime lease update
// rejected".
//
// Requests carry grants, registry descriptions and leases, so every rendering
// of them (String, operator<<, GoogleTest's printer) is a fixed redacted text.
//
// Pure functions, callable from any thread.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "companion/cspwire/json.h"

namespace cspapplication {

inline const base::FixedError ErrRegistrySetup{"Registry setup rejected"};
inline const base::FixedError ErrRuntimeLease{"runtime lease update rejected"};

inline constexpr std::string_view kRegistrySetupRedacted = "Telvora Registry setup [redacted]";
inline constexpr std::string_view kRuntimeLeaseRedacted = "runtime renewal request [redacted]";

struct RegistrySetupRequest {
  std::string Action;               // "prepare", "authorize" or "cancel"
  std::string SetupID;              // 32 lower-case hexadecimal digits, not all zero
  cspwire::JSONRaw PublicRegistry;  // "prepare" only: a JSON object, as its text
  std::string Grant;                // "authorize" only
  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    using S = RegistrySetupRequest;
    return cspwire::JSONMembers(
        JSONMember<&S::Action>("action"), JSONMember<&S::SetupID>("setup_id"),
        JSONMember<&S::PublicRegistry>("public_registry"), JSONMember<&S::Grant>("grant"));
  }
  std::string String() const { return std::string(kRegistrySetupRedacted); }
};
std::ostream& operator<<(std::ostream& os, const RegistrySetupRequest& request);
void PrintTo(const RegistrySetupRequest& request, std::ostream* os);

struct RegistrySetupResponse {
  std::string SetupID;
  std::string State;           // "prepared", "authorized" or "cancelled"
  std::string ConnectionInfo;  // "prepared" only
  std::string EndpointProof;   // "prepared" only: padded standard base64 of 1 to 8192 bytes
  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    using S = RegistrySetupResponse;
    return cspwire::JSONMembers(JSONMember<&S::SetupID>("setup_id"), JSONMember<&S::State>("state"),
                                JSONMember<&S::ConnectionInfo>("connection_info"),
                                JSONMember<&S::EndpointProof>("endpoint_proof"));
  }
};

struct RuntimeLeaseRequest {
  std::string Lease;
  std::string String() const { return std::string(kRuntimeLeaseRedacted); }
};
std::ostream& operator<<(std::ostream& os, const RuntimeLeaseRequest& request);
void PrintTo(const RuntimeLeaseRequest& request, std::ostream* os);

// The setup id rule.
bool validRegistrySetupID(std::string_view id);

base::Result<RegistrySetupRequest> ParseRegistrySetupRequest(std::string_view payload);
base::Result<RegistrySetupResponse> ParseRegistrySetupResponse(std::string_view payload);
// The response must parse, answer the request's action ("prepare" with
// "prepared", "authorize" with "authorized", "cancel" with "cancelled") and
// repeat its setup id byte for byte.
base::Error ValidateRegistrySetupResponse(std::string_view response,
                                          const RegistrySetupRequest& request);

// The lease text (1 to 4096 bytes), or ErrRuntimeLease.
base::Result<RuntimeLeaseRequest> ParseRuntimeLeaseRequest(std::string_view payload);
// The digest text: canonical unpadded base64url of exactly 32 bytes.
base::Result<std::string> ParseRuntimeLeaseResponse(std::string_view payload);
// SHA-256 of the lease text as unpadded base64url (43 characters).
std::string RuntimeLeaseHash(std::string_view lease);
// A handler's answer must parse and carry RuntimeLeaseHash of the lease.
base::Error ValidateRuntimeLeaseResponse(std::string_view response,
                                         const RuntimeLeaseRequest& request);

}  // namespace cspapplication
