// The product media owner: one per product connection, remembering which
// controllers a join admitted for media, and the two kinds of media authority
// issued from it, each bound to one application channel and one controller:
// media session permits for a controller (permit, mediaPermitForExactChannel)
// and relay credentials for the companion itself as a media participant
// (PrepareMediaCredentials, RequestMediaCredentials, acquireMediaParticipant;
// product_media_credentials.cpp).
//
// A connection run creates the owner for its connection and the companion's
// identity binding (LocalPackage::newProductMediaOwner), stores it in the
// connection's `media` field, lets it `remember` each authenticated join
// intent and hands `permit` to its login host as the media permit function.
//
// Every refusal here is turnaccess::ErrAdmission ("Media session admission
// rejected"); the participant path fails with
// icehandoff::ErrParticipantUnavailable and the signal wrapper with
// ErrMediaSignalingRejected.
//
// Locks: the package's connectionMu_ before an owner's mu_; supervisor,
// Registry and identity calls run with no package lock held. Claims are only
// added, never removed, and at most 4 are held.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/media_session.h"
#include "companion/cspcompanionrecords/active_product_connection.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspproductadmission/admission.h"

namespace csplocalpackage {

class LocalPackage;

inline const base::FixedError ErrMediaSignalingRejected{"media signaling rejected"};

inline constexpr std::size_t kMaxMediaControllers = 4;
inline constexpr std::string_view kTargetMediaRequestText = "QS target Media request [redacted]";

// A controller admitted for media: its binding (own copies), the product
// release envelope of its join intent and the one product identifier
// ("qs-link", "qs-mobile" or "qs-desktop") that release was admitted for.
struct mediaControllerClaim {
  cspidentity::Binding binding;
  base::Bytes release;
  std::string product;
};

class productMediaOwner {
 public:
  productMediaOwner(LocalPackage* product,
                    std::weak_ptr<cspcompanionrecords::activeProductConnection> active,
                    cspidentity::Binding target)
      : product_(product), active_(std::move(active)), target_(std::move(target)) {}

  // productRelayAdmission with the connection's product release at `now`.
  base::Result<cspproductadmission::Admission> manufacturerAdmission(base::WallTime now) const;

  // Admits the controller of an authenticated join intent: the intent decodes
  // and derives a join resolution for `controller`; it names this companion
  // (nine-digit public ID) in the controller's realm and has not expired at
  // `now`; its product release verifies under manufacturerAdmission for
  // exactly one of "qs-link", "qs-mobile", "qs-desktop". A known controller
  // must come again with the same binding and release (nothing changes); a
  // fifth controller is refused.
  base::Error remember(base::ByteView intent, base::WallTime now,
                       const cspidentity::Binding& controller);

  // The supervisor's signed permit for the controller's request that arrived
  // on `channel`, as one producer use: the request decodes at the trust
  // store's time for the connection's Registry audience, names a remembered
  // controller, and the Registry authority is current before and after the
  // signature. Returns the deterministic CBOR {1 Body, 2 Signature}.
  base::Result<base::Bytes> permit(const base::Context& ctx, base::ByteView request,
                                   const attachsupervisor::ChannelKey& channel);

  const cspidentity::Binding& target() const { return target_; }
  std::shared_ptr<cspcompanionrecords::activeProductConnection> connection() const {
    return active_.lock();
  }

  // A copy of the claim keyed by `fingerprint`, if any.
  std::optional<mediaControllerClaim> claim(base::ByteView fingerprint) const;

 private:
  friend class LocalPackage;

  LocalPackage* product_;
  // The connection owns its media owner; this back reference must not.
  std::weak_ptr<cspcompanionrecords::activeProductConnection> active_;
  cspidentity::Binding target_;
  mutable std::mutex mu_;
  std::map<std::array<std::uint8_t, 32>, mediaControllerClaim> controllers_;  // under mu_
};

// The companion's request for its own relay credentials for one controller
// and one channel; valid only with the package that prepared it. Prints only
// kTargetMediaRequestText.
struct PreparedTargetMediaRequest {
  const LocalPackage* owner = nullptr;
  std::shared_ptr<productMediaOwner> media;
  std::shared_ptr<attachsupervisor::MediaSession> session;
  mediaControllerClaim controller;
  attachsupervisor::MediaScopeRequest scope;

  std::string String() const { return std::string(kTargetMediaRequestText); }
};

void PrintTo(const PreparedTargetMediaRequest& request, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const PreparedTargetMediaRequest& request);

// The name and lifetime rules of a credential preparation: 1 to 64
// characters of a-z and 0-9, from the second on also "-", "." and "_"; a
// lifetime of 1 s to 600 s.
bool validMediaNodeName(std::string_view name);
bool validMediaLifetime(base::Duration lifetime);

}  // namespace csplocalpackage
