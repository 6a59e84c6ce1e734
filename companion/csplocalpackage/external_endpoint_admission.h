// The external endpoint admission: what carries the authorization of a
// registry setup's origin to the Registry client of an external producer
// scope's product connection (external_producer_scope.h).
//
// The origin is either a controller's committed application channel of the
// scope's parent package (its ChannelKey; the binding it resolved to is kept)
// or an authenticated direct registry session of the bootstrap channel.
// Exactly one is given. Every operation checks again that the origin is the
// same as when the admission was prepared: a rebound channel or an ended
// direct session makes every later use fail.
//
// Calling order: prepareEndpointAdmissionForOrigin once per scope;
// authorize (again with the same grant succeeds); then, while the producer
// package's connection runs, prepareTicket (the initial relay) and
// UseForNewAdmission (the Registry client, as it writes the ticket request);
// close when the origin ends or the scope closes.
//
// States: prepared (installed on connection and scope) -> authorized (grant
// stored) -> used -> closed (everything refused). Never uninstalled.
//
// Errors: the preparation's every failure is
// ErrExternalEndpointPreparation; every other refusal is
// cspapplication::ErrRegistrySetup ("Registry setup rejected"); prepareTicket
// and UseForNewAdmission pass the Registry client's and the write's own
// errors on, and the direct session's refusal.
//
// Locks: the admission's mu is held for each operation's whole run (the
// write included, so no grant change or close comes between the checks and
// the write); inside it the producer package's connectionMu (briefly), then
// the direct session's lock or the channel's effect lease. Preparation takes
// the scope's mu and inside it the producer package's connectionMu.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/attachsupervisor/application_binding.h"
#include "companion/cspbootstrap/registry_session.h"
#include "companion/cspcompanionrecords/active_product_connection.h"
#include "companion/cspcompanionrecords/connection_info_publication.h"
#include "companion/cspconnectioninfo/bootstrap_trust.h"
#include "companion/cspconnectioninfo/service_grant.h"
#include "companion/csplocalpackage/external_producer_scope.h"
#include "companion/cspregistryv2/client_hooks.h"

namespace csplocalpackage {

inline const base::FixedError ErrExternalEndpointPreparation{
    "external Companion endpoint preparation unavailable"};

class LocalPackage;
struct preparedEndpointAdmission;

class externalEndpointAdmission final
    : public cspcompanionrecords::productEndpointAdmission,
      public cspregistryv2::AccountAdmissionWriteGate,
      public std::enable_shared_from_this<externalEndpointAdmission> {
 public:
  ~externalEndpointAdmission() override;

  // Nothing while the origin is the one the admission was prepared for.
  base::Error requireOrigin(const base::Context& ctx);
  // Checks `grant` for this endpoint at the producer package's Registry time
  // and stores it; a different grant after a first one is refused.
  base::Error authorize(const base::Context& ctx, std::string_view grant);
  // True while not closed and `grant` is the stored grant's compact text.
  bool matchesGrant(std::string_view grant);
  // An account rendezvous ticket for the claimed, running connection over
  // `client`, which must be its post-join owner's Registry client.
  base::Result<cspregistryv2::PreparedRendezvousTicket> prepareTicket(
      const base::Context& ctx, const cspregistryv2::Client& client) override;
  // The Registry client's write gate: `write` runs at most once, only for
  // the stored grant text and proof, after every check, while the origin
  // holds (the direct session's write section or the channel's effect
  // lease). `now` must be given; the producer package's Registry time is
  // what counts.
  base::Error UseForNewAdmission(const base::Context& ctx, std::string_view grant,
                                 base::ByteView proof, const std::function<base::WallTime()>& now,
                                 const std::function<base::Error()>& write) override;
  // Marks it closed, zeroes the proof and drops it, the grant and its text.
  void close() override;

  std::string String() const { return "Telvora external endpoint admission [redacted]"; }

 private:
  friend base::Result<preparedEndpointAdmission> prepareEndpointAdmissionForOrigin(
      ExternalProductScope& scope, const base::Context& ctx,
      const std::shared_ptr<cspbootstrap::DirectRegistrySession>& direct,
      const attachsupervisor::ChannelKey& handle);
  static base::Result<preparedEndpointAdmission> prepareForOrigin(
      ExternalProductScope& scope, const base::Context& ctx,
      const std::shared_ptr<cspbootstrap::DirectRegistrySession>& direct,
      const attachsupervisor::ChannelKey& handle);
  externalEndpointAdmission() = default;
  base::Error requireOriginLocked(const base::Context& ctx);
  base::Error grantValidLocked() const;

  std::mutex mu_;
  ExternalProductScope* scope_ = nullptr;
  std::shared_ptr<cspcompanionrecords::activeProductConnection> active_;
  attachsupervisor::ChannelKey handle_;
  std::shared_ptr<cspbootstrap::DirectRegistrySession> directOrigin_;
  attachsupervisor::BindingSnapshot binding_;
  cspconnectioninfo::VerifiedRegistryBootstrapTrust bootstrap_;
  cspconnectioninfo::AccountServiceAdmissionBinding admission_;
  base::SecretBytes proof_;
  std::optional<cspconnectioninfo::VerifiedAccountServiceGrant> grant_;
  std::string compact_;
  bool closed_ = false;
};

void PrintTo(const externalEndpointAdmission& a, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const externalEndpointAdmission& a);

// What a preparation hands the setup: the admission (installed on the scope
// and its connection), a copy of the endpoint proof and the publication.
struct preparedEndpointAdmission {
  std::shared_ptr<externalEndpointAdmission> admission;
  base::SecretBytes proof;
  cspcompanionrecords::ConnectionInfoPublication publication;
};

// Prepares the product connection of `scope`'s producer package and its
// admission for the origin: `direct` and a zero `handle`, or no session and
// a non-zero `handle`. Every failure: ErrExternalEndpointPreparation (the
// proof wiped; a connection prepared on the way stays prepared in the
// producer package and goes when the scope closes).
base::Result<preparedEndpointAdmission> prepareEndpointAdmissionForOrigin(
    ExternalProductScope& scope, const base::Context& ctx,
    const std::shared_ptr<cspbootstrap::DirectRegistrySession>& direct,
    const attachsupervisor::ChannelKey& handle);

// The binding resolver and current time of `parent`'s Runtime, when it has
// a Runtime with a supervisor and a resolver.
struct originServices {
  attachsupervisor::BindingResolver* resolver = nullptr;
  base::WallTime now;
};
std::optional<originServices> originServicesOf(LocalPackage* parent);

// Nothing only when `pkg` is the current registry setup owner, `session` is
// given and current, and the package's companion identity is the session's
// companion binding. Else cspapplication::ErrRegistrySetup.
base::Error requireDirectRegistryOrigin(
    LocalPackage& pkg, const base::Context& ctx,
    const std::shared_ptr<cspbootstrap::DirectRegistrySession>& session);

}  // namespace csplocalpackage
