#include "companion/cspapplication/registry_setup.h"

#include <initializer_list>

#include "base/bytes.h"
#include "base/ct.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "companion/cspapplication/payload.h"

namespace cspapplication {
namespace {

constexpr std::size_t kSetupBound = 60000;
constexpr std::size_t kLeaseRequestBound = 4200;
constexpr std::size_t kLeaseResponseBound = 128;

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\n\r";
  std::size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

bool ExactMembers(std::string_view payload, std::size_t bound,
                  std::initializer_list<std::string_view> names) {
  return !cspwire::RequireJSONObjectFields(payload, bound, names);
}

struct LeaseRequestShape {
  std::string Lease;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&LeaseRequestShape::Lease>("lease"));
  }
};

struct LeaseResponseShape {
  std::string SHA256;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&LeaseResponseShape::SHA256>("lease_sha256"));
  }
};

}  // namespace

std::ostream& operator<<(std::ostream& os, const RegistrySetupRequest&) {
  return os << kRegistrySetupRedacted;
}
void PrintTo(const RegistrySetupRequest&, std::ostream* os) { *os << kRegistrySetupRedacted; }
std::ostream& operator<<(std::ostream& os, const RuntimeLeaseRequest&) {
  return os << kRuntimeLeaseRedacted;
}
void PrintTo(const RuntimeLeaseRequest&, std::ostream* os) { *os << kRuntimeLeaseRedacted; }

bool validRegistrySetupID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return id.find_first_not_of('0') != std::string_view::npos;
}

base::Result<RegistrySetupRequest> ParseRegistrySetupRequest(std::string_view payload) {
  RegistrySetupRequest r;
  if (payload.size() > kSetupBound || decodeStrictPayload(payload, &r) ||
      !validRegistrySetupID(r.SetupID)) {
    return base::Fail(ErrRegistrySetup);
  }
  std::string_view registry = Trim(r.PublicRegistry.Text);
  bool ok;
  if (r.Action == "prepare") {
    ok = !registry.empty() && registry.size() <= 32768 && registry.front() == '{' &&
         r.Grant.empty() &&
         ExactMembers(payload, kSetupBound, {"action", "setup_id", "public_registry"});
  } else if (r.Action == "authorize") {
    ok = !r.Grant.empty() && r.Grant.size() <= 49152 && r.PublicRegistry.Text.empty() &&
         ExactMembers(payload, kSetupBound, {"action", "setup_id", "grant"});
  } else if (r.Action == "cancel") {
    ok = r.Grant.empty() && r.PublicRegistry.Text.empty() &&
         ExactMembers(payload, kSetupBound, {"action", "setup_id"});
  } else {
    ok = false;
  }
  if (!ok) return base::Fail(ErrRegistrySetup);
  return r;
}

base::Result<RegistrySetupResponse> ParseRegistrySetupResponse(std::string_view payload) {
  RegistrySetupResponse r;
  if (payload.size() > kSetupBound || decodeStrictPayload(payload, &r) ||
      !validRegistrySetupID(r.SetupID)) {
    return base::Fail(ErrRegistrySetup);
  }
  bool ok;
  if (r.State == "prepared") {
    std::optional<base::Bytes> proof = base::DecodeBase64Strict(r.EndpointProof, 8192);
    ok = !r.ConnectionInfo.empty() && r.ConnectionInfo.size() <= 32768 && proof &&
         !proof->empty() &&
         ExactMembers(payload, kSetupBound,
                      {"setup_id", "state", "connection_info", "endpoint_proof"});
  } else if (r.State == "authorized" || r.State == "cancelled") {
    ok = r.ConnectionInfo.empty() && r.EndpointProof.empty() &&
         ExactMembers(payload, kSetupBound, {"setup_id", "state"});
  } else {
    ok = false;
  }
  if (!ok) return base::Fail(ErrRegistrySetup);
  return r;
}

base::Error ValidateRegistrySetupResponse(std::string_view response,
                                          const RegistrySetupRequest& request) {
  base::Result<RegistrySetupResponse> r = ParseRegistrySetupResponse(response);
  if (!r) return ErrRegistrySetup;
  std::string_view expected;
  if (request.Action == "prepare") {
    expected = "prepared";
  } else if (request.Action == "authorize") {
    expected = "authorized";
  } else if (request.Action == "cancel") {
    expected = "cancelled";
  } else {
    return ErrRegistrySetup;
  }
  if (r->State != expected || r->SetupID != request.SetupID) return ErrRegistrySetup;
  return {};
}

base::Result<RuntimeLeaseRequest> ParseRuntimeLeaseRequest(std::string_view payload) {
  LeaseRequestShape shape;
  if (!ExactMembers(payload, kLeaseRequestBound, {"lease"}) ||
      decodeStrictPayload(payload, &shape) || shape.Lease.empty() || shape.Lease.size() > 4096) {
    return base::Fail(ErrRuntimeLease);
  }
  return RuntimeLeaseRequest{std::move(shape.Lease)};
}

base::Result<std::string> ParseRuntimeLeaseResponse(std::string_view payload) {
  LeaseResponseShape shape;
  if (!ExactMembers(payload, kLeaseResponseBound, {"lease_sha256"}) ||
      decodeStrictPayload(payload, &shape)) {
    return base::Fail(ErrRuntimeLease);
  }
  std::optional<base::Bytes> digest = base::DecodeBase64urlStrict(shape.SHA256, 32);
  if (!digest || digest->size() != 32 || base::EncodeBase64url(*digest) != shape.SHA256)
    return base::Fail(ErrRuntimeLease);
  return std::move(shape.SHA256);
}

std::string RuntimeLeaseHash(std::string_view lease) {
  return base::EncodeBase64url(base::crypto::Sha256(base::AsBytes(lease)));
}

base::Error ValidateRuntimeLeaseResponse(std::string_view response,
                                         const RuntimeLeaseRequest& request) {
  base::Result<std::string> digest = ParseRuntimeLeaseResponse(response);
  if (!digest || !base::crypto::ConstantTimeEqual(base::AsBytes(*digest),
                                                  base::AsBytes(RuntimeLeaseHash(request.Lease))))
    return ErrRuntimeLease;
  return {};
}

}  // namespace cspapplication
