// The companion side of an installation session's admission: the gate every
// step of the installation target grant passes, and the values of the
// service-grant request and of the endpoint proof's lifetime.
//
// The gate (requireInstallationApplication) checks that the session's
// application channel, local consent, reservation and product connection are
// still exactly what they were when the channel was committed: a channel that
// was replaced, a consent or grant that changed, a reservation that ran out, a
// local policy wider than the reservation, or a product connection that moved
// on (another current connection, or marked ready) stops the preparation at
// the next gate. Every refusal without its own error is
// ErrRuntimeAuthorityUnavailable.
//
// Ports: CustomerApplicationPorts (records, supervisor, application time) and
// InstallationPackagePorts (the package's connection state under its
// connection lock, its registry authority and connection freshness). Neither
// lock is held across a call to another port.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "base/wall_time.h"
#include "companion/cspcompanionrecords/customer_runtime_application.h"
#include "companion/cspconnectioninfo/grant_rules.h"
#include "companion/cspconnectioninfo/installation_grant.h"

namespace cspcompanionrecords {

inline const base::FixedError ErrRelayRegistrationLifetime{
    "Relay registration lifetime unavailable"};

inline constexpr std::uint64_t kEndpointProofLifetimeMS = 300000;
inline constexpr std::uint64_t kServiceGrantRequestLifetimeS = 60;

// A product connection's run state, read under the package's connection lock.
struct ProductConnectionState {
  bool running = false;  // among the package's running connections
  bool current = false;  // the package's current connection
  bool claimedForRun = false;
  bool claimed = false;
  bool relayOpened = false;       // its initial relay
  bool postJoinRegistry = false;  // a post-join owner with a registry client
  bool ready = false;             // marked ready
};

class InstallationPackagePorts {
 public:
  virtual ~InstallationPackagePorts() = default;
  // The connection's state; nullopt when the package has no such connection.
  virtual std::optional<ProductConnectionState> ConnectionState(
      const ProductConnection& connection) const = 0;
  // The package's current registry authority is the one the connection trust
  // was verified with.
  virtual base::Error RequireCurrentRegistryAuthority(
      const ProductConnection& connection) const = 0;
  // The connection trust's fresh context accepts a sample of the package's
  // connection issuance store.
  virtual base::Error RequireFreshConnection(const ProductConnection& connection) const = 0;
};

struct InstallationApplication {
  const LocalPackagePorts* package = nullptr;
  const InstallationPackagePorts* packagePorts = nullptr;
  const CustomerApplicationPorts* runtime = nullptr;
  std::shared_ptr<customerRuntimeAdmission> admission;
  const attachsupervisor::CommittedApplicationBinding* committed = nullptr;
  cspcustomeraccess::LocalAccessReader reader;  // the channel's bound local access
};

// The gate. The local session's and pending policy's errors pass unchanged;
// a context that ended: its error.
base::Error requireInstallationApplication(const base::Context& ctx,
                                           const InstallationApplication& app);

// A fresh operation ID: 16 random bytes with the version-4 marks, as
// lower-case 8-4-4-4-12 hexadecimal.
std::string installationOperationID(base::Random& random = base::SystemRandom());

// The endpoint proof's issue and expiry times (Unix ms): the registry time and
// the smaller of it plus 300000 ms and the connection's expiry. A registry
// time unset or below 1 ms: ErrRuntimeAuthorityUnavailable; a connection expiry
// of 2^63 or more, or a registry time not before the expiry:
// ErrRelayRegistrationLifetime.
struct EndpointProofLifetime {
  std::uint64_t issuedAtMS = 0;
  std::uint64_t expiresAtMS = 0;
};
base::Result<EndpointProofLifetime> endpointProofLifetime(base::WallTime registryTime,
                                                          std::uint64_t connectionExpiresAtMS);

// The service-grant request's "exp" (Unix seconds): the smallest of the
// release-authority expiry, the proof expiry and the account-service lower
// bound plus 60 s; refused unless the upper bound lies before it.
base::Result<std::uint64_t> serviceGrantRequestExpiry(std::uint64_t releaseAuthorityExpiresAtMS,
                                                      std::uint64_t proofExpiresAtMS,
                                                      base::WallTime lower, base::WallTime upper);

// The service-grant request payload, compact JSON with its members in order.
struct ServiceGrantRequest {
  std::string OperationID;
  std::uint64_t IssuedAt = 0;  // the account-service lower bound, Unix seconds
  std::uint64_t Expires = 0;
  Digest RegistryScope{};
  base::Bytes ProductRelease;  // the packaged release statement's encoding
  base::Bytes AdmissionProof;  // the endpoint proof
  std::string Encode() const;
  std::string String() const { return "installation service grant request [redacted]"; }
};

// The admission values a grant is checked against, filled from the
// installation key, the companion's identity key (first 32 bytes, zero-filled),
// the endpoint proof, the packaged release statement and the two expiries;
// ErrRuntimeAuthorityUnavailable unless they are valid. A release-authority
// expiry of 0 (an unsealed bootstrap) is refused here.
base::Result<cspconnectioninfo::InstallationServiceAdmissionBinding> installationAdmissionValues(
    base::ByteView installationPublicKey, base::ByteView endpointIdentityKey,
    base::ByteView endpointProof, base::ByteView productRelease, std::uint64_t proofExpiresAtMS,
    std::uint64_t releaseAuthorityExpiresAtMS);

// The grant text the account service returned, verified against the values at
// the upper registry time bound, and issued for exactly this operation ID.
// Every refusal: ErrRuntimeAuthorityUnavailable.
base::Result<cspconnectioninfo::VerifiedInstallationServiceGrant> verifyInstallationTargetGrant(
    const cspidentity::AccountVerificationPolicy& policy, std::string_view compact,
    cspconnectioninfo::GrantBootstrapRef bootstrap,
    const cspconnectioninfo::InstallationServiceAdmissionBinding& values, base::WallTime upper,
    std::string_view operationID);

}  // namespace cspcompanionrecords
