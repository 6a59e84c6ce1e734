// Registry assignments: the account service's signed statement that the
// signed-in account, acting in the selected context, may use one registry for
// new connections until a given time.
//
// The companion asks for one for a captured context selection with its
// packaged artifact trust profile. The answer carries a compact EdDSA JWS
// whose 15 claims name the account, the context, the DPoP key, the request,
// the context revision and the public registry selection (the registry
// bootstrap that tells the companion which registry to trust). Everything is
// verified against the profile's account policy and the selection.
//
//   clientRequests requests(client);
//   auto a = RequestRegistryAssignment(client, ctx, selection, profile, requests);
//   if (base::Error err = a->RequireForNewConnection(now)) /* start over */;
//   auto registry = a->PublicRegistrySelection(now);   // caller zeroes it
//
// States: an assignment is immutable. It serves new connections while its
// selection is the client's current one and its document and registry
// bootstrap trust are current; a sign-out, another sign-in, a new context
// list or another selection ends it for good. Nothing renews it.
//
// Locks: RequireForNewConnection holds the client's owner lock (the account
// lock) for the whole test, so it cannot interleave with a sign-out or a
// selection change; requireForNewConnectionLocked is for a caller that
// already holds it. No lock is held during the request.
//
// Printing an assignment shows only "Telvora Registry assignment [redacted]".
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/artifact_profile.h"
#include "companion/cspconnectioninfo/bootstrap_trust.h"
#include "companion/cspidentity/account_document.h"

namespace accountsignin {
class Client;
struct ContextChoice;
struct ContextSelection;
}  // namespace accountsignin

namespace accountapi {

class nativeAccountRequests;

using accountsignin::ContextChoice;
using accountsignin::ContextSelection;

inline constexpr std::string_view kAssignmentType = "telvora-registry-assignment+jwt";
inline constexpr std::string_view kAssignmentAudience = "telvora-native-assignment";
inline constexpr std::size_t kMaxAssignmentAnswer = 65536;
inline constexpr std::size_t kMaxAssignmentClaims = 49152;
inline constexpr std::size_t kMaxAssignmentContext = 512;
inline constexpr std::uint64_t kMaxAssignmentRevision = 9223372036854775807ULL;
inline constexpr std::string_view kModeManufacturer = "manufacturer";
inline constexpr std::string_view kModeAccountDelegated = "account_delegated";

class RegistryAssignment {
 public:
  // The missing assignment: never serves a connection.
  RegistryAssignment() = default;

  // ErrContextChanged for a missing assignment or client; otherwise
  // requireForNewConnectionLocked under the client's owner lock.
  base::Error RequireForNewConnection(base::WallTime now) const;
  // For a caller holding the owner lock: the selection current
  // (ErrContextChanged), `now` set and not before 1970, the document and the
  // bootstrap trust current at `now` (ErrAuthenticationRejected).
  base::Error requireForNewConnectionLocked(base::WallTime now) const;
  // A fresh copy of the "registry" claim's JSON text after
  // RequireForNewConnection(now) (its error); ErrAuthenticationRejected when
  // the payload no longer decodes or the value is empty.
  base::Result<base::SecretBytes> PublicRegistrySelection(base::WallTime now) const;
  // A copy of the bootstrap trust (unsealed for the missing assignment).
  cspconnectioninfo::VerifiedRegistryBootstrapTrust RegistryTrust() const { return bootstrap_; }
  // Whether `other` is a copy of this very assignment: the same client and
  // selection and the same signed text.
  bool sameAssignment(const RegistryAssignment& other) const {
    return client_ && client_ == other.client_ && selection_ == other.selection_ &&
           document_.Compact() == other.document_.Compact();
  }

  const std::shared_ptr<accountsignin::Client>& client() const { return client_; }
  const std::shared_ptr<ContextSelection>& selection() const { return selection_; }
  const cspidentity::VerifiedAccountDocument& document() const { return document_; }
  const cspconnectioninfo::VerifiedRegistryBootstrapTrust& bootstrap() const { return bootstrap_; }
  const cspconnectioninfo::VerifiedArtifactProfile& profile() const { return profile_; }
  const std::string& id() const { return id_; }
  const std::string& requestID() const { return requestID_; }
  const std::string& mode() const { return mode_; }
  std::uint64_t revision() const { return revision_; }
  std::uint64_t expiresAtMS() const { return expiresAtMS_; }

  std::string String() const { return "Telvora Registry assignment [redacted]"; }

 private:
  friend base::Result<RegistryAssignment> verifyRegistryAssignment(
      const std::shared_ptr<accountsignin::Client>&, const std::shared_ptr<ContextSelection>&,
      const cspconnectioninfo::VerifiedArtifactProfile&, std::string_view, std::string_view,
      base::WallTime);
  std::shared_ptr<accountsignin::Client> client_;
  std::shared_ptr<ContextSelection> selection_;
  cspidentity::VerifiedAccountDocument document_;
  cspconnectioninfo::VerifiedRegistryBootstrapTrust bootstrap_;
  cspconnectioninfo::VerifiedArtifactProfile profile_;
  std::string id_;
  std::string requestID_;
  std::string mode_;
  std::uint64_t revision_ = 0;
  std::uint64_t expiresAtMS_ = 0;
};

void PrintTo(const RegistryAssignment&, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const RegistryAssignment&);

// The request body: {"version":1,"request_id":..,"context":{"kind":..,"id":..},
// "expected_revision":<revision, or null for 0>}. ErrAuthenticationRejected
// when a text is not valid UTF-8.
base::Result<base::SecretBytes> encodeAssignmentRequest(std::string_view requestID,
                                                        const ContextChoice& choice);

// Asks the account service for an assignment for `selection` (measured as
// phase "account.registry_assignment"). Errors: ErrContextChanged (no client,
// the selection not current before, during or after the request);
// ErrServiceUnavailable (the context has no registry, the profile no account
// policy; nothing sent); the errors of the tokens, the request identifier and
// the POST unchanged; ErrAuthenticationRejected for any defect of the answer;
// verifyRegistryAssignment's. The answer is zeroed on every way out.
base::Result<RegistryAssignment> RequestRegistryAssignment(
    const std::shared_ptr<accountsignin::Client>& client, const base::Context& ctx,
    const std::shared_ptr<ContextSelection>& selection,
    const cspconnectioninfo::VerifiedArtifactProfile& profile, nativeAccountRequests& requests);

// Verifies the compact assignment answered to request `requestID` at `now`.
// ErrContextChanged unless the selection is current, `requestID` has the
// UUID form and `now` is set and not before 1970; ErrAuthenticationRejected
// for every other failure (the document, its 15 claims, the context, the
// public registry selection, an expiry beyond the bootstrap's maximum
// statement expiry, a delegation that does not match the context).
base::Result<RegistryAssignment> verifyRegistryAssignment(
    const std::shared_ptr<accountsignin::Client>& client,
    const std::shared_ptr<ContextSelection>& selection,
    const cspconnectioninfo::VerifiedArtifactProfile& profile, std::string_view compact,
    std::string_view requestID, base::WallTime now);

}  // namespace accountapi
