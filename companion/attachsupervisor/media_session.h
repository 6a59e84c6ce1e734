// Media sessions: the authorised media context of one live application
// channel, the TURN credential scope bound to that channel, and the media
// session permit this companion signs as the session's target.
//
// A MediaSession names a channel (its ChannelKey) and the attachment's target
// and controller fingerprints; it holds no lease and no state, so every use
// checks the channel again. It becomes useless, not invalid, when the channel
// closes or the attachment leaves CONNECTED.
//
// A channel is live for media while its application handle binding is
// neither closing terminally nor waited on or held by a finalization, its
// handle resolves at the given time, and its attachment is CONNECTED in the
// supervisor's current boot.
//
// A grant's SessionBinding is the SHA-256 of the deterministic encoding of
// mediaSessionBinding (integer keys 1 to 12): a replaced, rebound,
// re-consented or re-granted channel gives another binding.
//
// Every failure is ErrMediaSession, whichever check refused (also a check of
// the identity, product admission or TURN layers); nothing is retried or
// changed.
//
// Locks: each operation takes the supervisor lock shared, then the handle
// registry's mutex, and holds both until it returns; the attachment and
// channel lifecycle locks are taken inside, in their usual order.
//
// Usage sketch (the media relay broker's):
//
//   auto session = sup->SelectMediaSession(&ctx, target, controller, now);
//   if (!session || !session->MatchesParticipants(target, controller)) return refuse();
//   auto grant = sup->MediaCredentialScope(&ctx, session->Handle(), request, now);
//   auto permit = session->SignPermit(&ctx, request, permitContext, identityKey, now);
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/application_binding.h"
#include "companion/attachsupervisor/ids.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspproductadmission/admission.h"
#include "companion/cspwire/cbor.h"
#include "companion/turnaccess/grant.h"
#include "companion/turnaccess/permit.h"

namespace attachsupervisor {

class CompanionSupervisor;

inline const base::FixedError ErrMediaSession{"authenticated Media session scope unavailable"};

inline constexpr std::string_view kMediaSessionBindingDomain =
    "QS committed Application Media session v1";
inline constexpr std::string_view kMediaSessionString = "QS local Media session [redacted]";

// What a media credential is asked for.
struct MediaScopeRequest {
  std::string NodeID;  // the media relay node
  Hash32 TargetFingerprint{};
  Hash32 ControllerFingerprint{};
  Hash32 ParticipantFingerprint{};  // the target or the controller
  Hash32 RequestID{};
  std::int64_t IssuedAtSeconds = 0;   // Unix seconds
  std::int64_t ExpiresAtSeconds = 0;  // Unix seconds
};

// What a permit is signed in.
struct MediaPermitContext {
  std::string Audience;
  Hash32 TransportBinding{};    // the media transport's binding
  cspidentity::Binding Target;  // this companion
  cspidentity::Binding Controller;
  // This companion's product admission; outlives the call. Null is refused.
  const cspproductadmission::Admission* TargetAdmission = nullptr;
  std::string ControllerProduct;
  base::Bytes ControllerRelease;  // the controller's signed release envelope
  base::WallTime ActivationTime;  // zero: the current time
};

// The record whose hash binds a credential scope to one channel.
struct mediaSessionBinding {
  std::string Domain;  // kMediaSessionBindingDomain
  std::array<std::uint8_t, 32> Attachment{};
  std::array<std::uint8_t, 16> Channel{};
  Hash32 Transcript{};
  Hash32 Target{};
  Hash32 Controller{};
  std::array<std::uint8_t, 16> Boot{};
  std::array<std::uint8_t, 32> Slot{};
  std::uint64_t Generation = 0;
  Hash32 Consent{};
  Hash32 Grant{};
  std::uint64_t GrantVersion = 0;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using M = mediaSessionBinding;
    return cspwire::CborRecord(Field<&M::Domain>(1), Field<&M::Attachment>(2),
                               Field<&M::Channel>(3), Field<&M::Transcript>(4),
                               Field<&M::Target>(5), Field<&M::Controller>(6), Field<&M::Boot>(7),
                               Field<&M::Slot>(8), Field<&M::Generation>(9), Field<&M::Consent>(10),
                               Field<&M::Grant>(11), Field<&M::GrantVersion>(12));
  }
};

// The SHA-256 of the binding's deterministic encoding (wiped once hashed);
// ErrMediaSession when it cannot be encoded.
base::Result<Hash32> mediaSessionBindingHash(const mediaSessionBinding& binding);

class MediaSession {
 public:
  MediaSession() = default;

  const ChannelKey& Handle() const { return handle_; }
  const Hash32& Target() const { return target_; }
  const Hash32& Controller() const { return controller_; }

  // True exactly when the session and its owner are set and both
  // fingerprints equal the session's (constant time).
  bool MatchesParticipants(const Hash32& target, const Hash32& controller) const;

  // The authorisation's end as the channel's handle resolves at `now`; the
  // zero time when it has none.
  base::Result<base::WallTime> AuthorizationExpiry(const base::Context* ctx,
                                                   base::WallTime now) const;

  // SignMediaSessionPermit for this session's channel, once the request
  // names this session's target and controller.
  base::Result<turnaccess::SessionPermit> SignPermit(const base::Context* ctx,
                                                     const MediaScopeRequest& request,
                                                     const MediaPermitContext& context,
                                                     base::ByteView privateKey,
                                                     base::WallTime now) const;

  // kMediaSessionString, whatever the session holds.
  std::string String() const { return std::string(kMediaSessionString); }

 private:
  friend class CompanionSupervisor;
  MediaSession(std::weak_ptr<CompanionSupervisor> owner, ChannelKey handle, Hash32 target,
               Hash32 controller)
      : owner_(std::move(owner)), handle_(handle), target_(target), controller_(controller) {}

  std::weak_ptr<CompanionSupervisor> owner_;
  ChannelKey handle_;
  Hash32 target_{};
  Hash32 controller_{};
};

void PrintTo(const MediaSession& session, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const MediaSession& session);

}  // namespace attachsupervisor
