// The installation service grant of one installation session: the
// companion's own admission document, signed by the account service for this
// installation's identity, bound to a fresh endpoint proof, the registry
// scope, the packaged product release and one operation ID.
//
//   InstallationAuthorityCell   one per package: the installation identity
//                               signer and the target transport, made on
//                               first use under the cell's lock (so
//                               concurrent first uses make one) and kept;
//   prepareInstallationTargetGrant
//                               proof, request, signed post, verification
//                               of the returned grant, each external step
//                               between two passes of the gate;
//   installationTargetGrant::RequireCurrent
//                               the re-check before the grant is used.
//
//   InstallationGrantPreparation prep{package, packagePorts, runtimePorts, services, &cell};
//   CustomerApplicationRuntime runtime(runtimePorts, std::make_shared<...>(prep));
//   // or directly:
//   auto grant = prepareInstallationTargetGrant(ctx, prep, admission, committed, reader);
//   ... build the target commit ...
//   if (auto err = (*grant)->RequireCurrent(ctx)) return err;
//   send (*grant)->Compact() in the initialization document
//
// The package's services that a later layer supplies (producer use, the
// companion identity, the endpoint proof, the bootstrap trust, the release
// statements, the installation authority's inputs) are reached through
// InstallationGrantServices. Nothing is written to the vault; every secret
// and signed copy made here is wiped when the operation ends.
//
// Locks: the cell's lock is held across the whole creation of the authority
// (including loading or creating the installation identity) and nothing
// else; no lock is held across the registry challenge or the post. The
// application effect lease is held only while the endpoint proof is signed.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "companion/accountapi/installation_target.h"
#include "companion/accountnative/installation.h"
#include "companion/cspcompanionrecords/companion_identity_material.h"
#include "companion/cspcompanionrecords/product_installation_admission.h"
#include "companion/cspconnectioninfo/grant_bootstrap.h"
#include "companion/cspconnectioninfo/installation_grant.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspregistryv2/client_operations.h"

namespace cspcompanionrecords {

// The installation identity signer and the target transport of a package.
struct productInstallationAuthority {
  std::shared_ptr<accountnative::InstallationSigner> signer;
  std::shared_ptr<const accountapi::InstallationTargetTransport> transport;
  std::string String() const { return "Companion installation authority [redacted]"; }
};
void PrintTo(const productInstallationAuthority&, std::ostream* os);

// The registry's identity challenge for the companion, through the
// connection's post-join registry client.
class RegistryChallenger {
 public:
  virtual ~RegistryChallenger() = default;
  // An owned challenge request signed with the owner's 64-byte key.
  virtual base::Result<cspregistryv2::PreparedChallenge> Prepare(
      const cspidentity::Realm& realm, std::string_view action, cspidentity::PublicID publicID,
      base::ByteView privateKey, const cspidentity::Binding& owner) const = 0;
  virtual base::Result<cspregistryv2::IdentityChallenge> Execute(
      const base::Context& ctx, const cspregistryv2::PreparedChallenge& prepared) const = 0;
};

// The challenger over a registry client; Execute makes at most two attempts.
std::shared_ptr<RegistryChallenger> ClientChallenger(
    std::shared_ptr<const cspregistryv2::Client> client);

// What the endpoint proof is bound to, copied from the connection trust
// under the package's connection lock, with the post-join owner's registry.
struct EndpointProofContext {
  cspidentity::Binding companion;  // the trust's companion binding
  base::Bytes connectionInfoID;
  base::Bytes routeHandle;
  base::Bytes relayEndpointID;
  base::Bytes manifest;  // the trust's service routing manifest, deterministic CBOR
  std::uint64_t connectionExpiresAtMS = 0;
  std::shared_ptr<RegistryChallenger> registry;
};

class InstallationGrantServices {
 public:
  virtual ~InstallationGrantServices() = default;
  // A producer use of the package: a context that ends when the package
  // closes its producer side, and the end of the use.
  struct ProducerUse {
    base::Context ctx;
    std::function<void()> end;
  };
  virtual base::Result<ProducerUse> BeginProducerUse(const base::Context& ctx) const = 0;
  virtual base::Result<CompanionIdentityMaterial> CompanionIdentity() const = 0;
  // The connection's proof context; nullopt when it has no post-join owner.
  virtual std::optional<EndpointProofContext> PostJoinContext(
      const ProductConnection& connection) const = 0;
  // The package's registry time.
  virtual base::WallTime RegistryTime() const = 0;
  // The connection's registry bootstrap trust.
  virtual cspconnectioninfo::GrantBootstrapRef RegistryBootstrap(
      const ProductConnection& connection) const = 0;
  // The deterministic CBOR encoding of that trust's service routing manifest.
  virtual base::Result<base::Bytes> ServiceManifestEncoding(
      const ProductConnection& connection) const = 0;
  // The packaged release statement's encoding, verified at `at`, and the
  // connection's own.
  virtual base::Result<base::Bytes> PackagedRelease(base::WallTime at) const = 0;
  virtual base::Bytes ConnectionRelease(const ProductConnection& connection) const = 0;
  // The earliest expiry of the embedded artifact roots (Unix ms; 0 for an
  // unsealed bootstrap).
  virtual base::Result<std::uint64_t> ReleaseAuthorityExpiryMS() const = 0;
  // The inputs of the installation authority.
  virtual base::Result<accountapi::InstallationTargetTransport> NewTargetTransport() const = 0;
  virtual std::shared_ptr<accountnative::InstallationProvider> InstallationProvider() const = 0;
};

// The package's installation authority, made once.
class InstallationAuthorityCell {
 public:
  // A missing or ended context: ErrRuntimeAuthorityUnavailable; the
  // transport's and the installation identity's errors unchanged; a context
  // that ended while the identity loaded: its error, the signer closed and
  // nothing kept.
  base::Result<std::shared_ptr<const productInstallationAuthority>> Get(
      const base::Context& ctx, const InstallationGrantServices& services,
      base::Random& random = base::SystemRandom());

  // Closes the kept authority's installation signer, still under the cell's
  // lock, and drops the authority; a later Get fails with
  // ErrRuntimeAuthorityUnavailable, so no signer is made that nothing would
  // close. The package's close calls it once its producer work has ended.
  // Idempotent.
  void close();

 private:
  std::mutex installationMu_;
  std::shared_ptr<const productInstallationAuthority> installation_;  // guarded by installationMu_
  bool closed_ = false;                                               // guarded by installationMu_
};

// What one preparation runs over.
struct InstallationGrantPreparation {
  const LocalPackagePorts* package = nullptr;
  const InstallationPackagePorts* packagePorts = nullptr;
  const CustomerApplicationPorts* runtime = nullptr;
  const InstallationGrantServices* services = nullptr;
  InstallationAuthorityCell* authority = nullptr;
  base::Random* random = nullptr;  // null: the system's
};

class installationTargetGrant final : public InstallationTargetGrant {
 public:
  const std::string& Compact() const override { return compact_; }
  base::Error RequireCurrent(const base::Context& ctx) const override;
  const cspconnectioninfo::VerifiedInstallationServiceGrant& Grant() const { return grant_; }
  std::string String() const { return "Companion installation target grant [redacted]"; }

 private:
  friend base::Result<std::shared_ptr<const installationTargetGrant>>
  prepareInstallationTargetGrant(const base::Context&, const InstallationGrantPreparation&,
                                 const std::shared_ptr<customerRuntimeAdmission>&,
                                 const attachsupervisor::CommittedApplicationBinding&,
                                 cspcustomeraccess::LocalAccessReader);
  InstallationApplication app_;
  attachsupervisor::CommittedApplicationBinding committed_;
  std::string compact_;
  cspconnectioninfo::VerifiedInstallationServiceGrant grant_;
  cspconnectioninfo::InstallationServiceAdmissionBinding values_;
};

// The endpoint proof: a relay registration proof of role "endpoint" over a
// fresh "rendezvous_endpoint" challenge, signed while an application effect
// lease pins the channel's binding. The gate's first error, the identity's,
// the challenge preparation's, the effect lease's and the signing error pass
// unchanged; ErrRelayRegistrationLifetime when the registry time is not
// before the connection's expiry; any other refusal
// ErrRuntimeAuthorityUnavailable.
base::Result<base::Bytes> prepareInstallationEndpointProof(
    const base::Context& ctx, const InstallationGrantServices& services,
    const InstallationApplication& app);

// The whole preparation. Every refusal without its own error is
// ErrRuntimeAuthorityUnavailable; a failed post or a reply without a grant
// never passes the transport's error on.
base::Result<std::shared_ptr<const installationTargetGrant>> prepareInstallationTargetGrant(
    const base::Context& ctx, const InstallationGrantPreparation& prep,
    const std::shared_ptr<customerRuntimeAdmission>& admission,
    const attachsupervisor::CommittedApplicationBinding& committed,
    cspcustomeraccess::LocalAccessReader reader);

}  // namespace cspcompanionrecords
