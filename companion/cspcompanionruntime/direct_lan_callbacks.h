// The package's side of a direct LAN start: the six callbacks the direct
// LAN host hands its protocol host and its Join host.
//
//   password bootstrap   ServeDirect with the companion binding, the host's
//                        password, the admission, no Registry setup handler
//                        (the bootstrap then refuses a Registry setup) and
//                        the runtime's current time
//   join enrolment       the given context, the consent computed once at
//                        start, the run's join prompt, the runtime's time,
//                        300 s; never fails
//   release check        the admission's "qs-link" envelope check
//   credential generation the vault's next generation for the first
//                        binding's realm and both fingerprints, in order
//   intent authentication direct_join_authenticator.h
//   agent resolution     the direct host's product join resolver
//
// The callbacks hold the runtime weakly: a host the runtime owns must not
// keep the runtime alive through them.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "companion/cspbootstrap/registry_session.h"
#include "companion/cspcompanionrecords/companion_identity_material.h"
#include "companion/cspcompanionrecords/product_consent.h"
#include "companion/cspcompanionruntime/direct_join_authenticator.h"
#include "companion/cspcompanionruntime/direct_lan_ports.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspsessionhosts/product_run_config.h"

namespace cspcompanionrecords {
class productJoinResolver;
}  // namespace cspcompanionrecords
namespace cspproductadmission {
class Admission;
}  // namespace cspproductadmission
namespace cspsessionhosts {
class SessionHostRuntime;
}  // namespace cspsessionhosts

namespace cspcompanionruntime {

struct DirectLANCallbackSources {
  std::shared_ptr<cspsessionhosts::SessionHostRuntime> Runtime;
  cspidentity::Binding Companion;  // the companion's public binding
  // The companion identity read (localCompanionIdentityMaterial).
  std::function<base::Result<cspcompanionrecords::CompanionIdentityMaterial>()> CompanionIdentity;
  std::shared_ptr<const cspproductadmission::Admission> Admission;
  cspsessionhosts::ProductRunConfig Run;
  cspcompanionrecords::ProductCompanionConsent Consent;
  std::shared_ptr<cspcompanionrecords::productJoinResolver> Resolver;
  // The runtime's maintenance continuation store's reservation.
  maintenanceContinuationReserve Reserve;
  // The bootstrap's Registry setup handler; empty: a Registry setup request
  // is refused.
  cspbootstrap::DirectRegistryHandler RegistrySetup;
};

// ErrDirectLANJoinAdmission when the runtime, the identity read or the
// resolver is missing, or the admission's own product is not "qs-companion".
base::Result<DirectLANCallbacks> directLANCallbacks(DirectLANCallbackSources sources);

}  // namespace cspcompanionruntime
