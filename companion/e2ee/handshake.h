// The server side of the bootstrap handshake: OPAQUE-3DH with Argon2id key
// stretching, bound to the published offer, ending in a bound channel.
//
// Messages (JSON; carried by the relay bootstrap server or the LAN bootstrap):
//   ClientHello   "client_nonce" (base64url of 32 bytes), "ke1" (1..4096
//                 bytes), "product_release" (1..8192 bytes, left out when empty)
//   ServerHello   "ke2"
//   ClientFinish  "ke3" (1..4096 bytes)
//
// The OPAQUE context is the offer's suite, one zero byte and the handshake
// binding: the JSON object {"offer", "client_nonce", "client_product_release"}
// written by the shared writer, with the whole offer in its declared order,
// the client nonce re-encoded from its 32 bytes and the client's release as
// received. Its SHA-512 is the transcript hash the channel's keys are derived
// with; both ends build the same bytes, so a changed byte fails the login.
//
// Calling order: DeriveIdentities, Enroll, NewOfferBinding, NewOffer or
// NewRelativeOfferForDuration, publish, StartServer for the ClientHello, send
// the ServerHello, Finish for the ClientFinish; Abort on every way out after
// StartServer (the destructor aborts too).
//
// A ServerHandshake holds the expected client MAC and the session secret until
// it ends: Finish (a bound channel, ErrAuthentication or ErrHandshakeExpired)
// or Abort. Every end wipes them with the binding and the transcript hash;
// after any end Finish answers ErrHandshakeUnavailable. One task uses a
// handshake at a time.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/hash.h"
#include "base/random.h"
#include "companion/cspopaque/opaque3dh.h"
#include "companion/e2ee/channel.h"
#include "companion/e2ee/enroll.h"
#include "companion/e2ee/offer.h"

namespace e2ee {

inline constexpr std::size_t kClientNonceSize = 32;
inline constexpr std::size_t kMaxHandshakeMessage = 4096;

inline const base::FixedError ErrInvalidOffer{"invalid handshake offer"};
inline const base::FixedError ErrOfferExpired{"handshake offer expired"};
inline const base::FixedError ErrFixedSizeValue{"invalid fixed-size handshake value"};
inline const base::FixedError ErrBoundedValue{"invalid bounded handshake value"};
inline const base::FixedError ErrCredentialIdentifier{"invalid credential identifier"};
inline const base::FixedError ErrHandshakeCategory{"invalid handshake category"};
inline const base::FixedError ErrServerRelease{"invalid server product release"};
inline const base::FixedError ErrClientRelease{"invalid client product release"};
inline const base::FixedError ErrCredentialsRequired{"credentials required"};
inline const base::FixedError ErrCredentialBinding{"credential binding rejected"};
inline const base::FixedError ErrAuthentication{"authentication failed"};
inline const base::FixedError ErrHandshakeUnavailable{"server handshake unavailable"};
inline const base::FixedError ErrHandshakeExpired{"handshake expired"};

// The clocks a handshake and its channel read; they must outlive both.
struct Clocks {
  base::WallClock* wall = &base::SystemWallClock();
  base::ContinuousClock* continuous = &base::SystemContinuousClock();
};

// A non-empty text of at most 2n characters that is base64url of at most n
// bytes (ErrBoundedValue); exactly n bytes (ErrFixedSizeValue).
base::Result<base::Bytes> decodeBounded(std::string_view text, std::size_t n);
base::Result<base::Bytes> decodeExact(std::string_view text, std::size_t n);

struct HandshakeBinding {
  std::string json;
  base::crypto::Digest64 transcriptHash;
  void Wipe();
};

// The binding of `offer` and the client's values, after the offer's checks:
// ErrInvalidOffer (a version-1 or version-2 offer of the right profile, suite
// and session lifetime; a valid binding whose endpoint ID is the companion key
// ID; IDs of 1..128 bytes; expiry above 0; a password generation; a 32-byte
// client nonce; a category), ErrOfferExpired (version 1 past its expiry; a
// version 2 offer is judged by its limit, by the caller), ErrFixedSizeValue
// (server nonce), ErrCredentialIdentifier, ErrHandshakeCategory,
// ErrServerRelease, ErrClientRelease (above 8192 bytes or not base64url).
base::Result<HandshakeBinding> handshakeBinding(
    base::ByteView clientNonce, std::string_view clientProductRelease, const Offer& offer,
    base::WallClock& wallClock = base::SystemWallClock());

// The OPAQUE configuration of a handshake: Argon2id, context = suite ‖ 0 ‖
// binding JSON.
base::Result<cspopaque::Configuration> configurationForSuite(std::string_view suite,
                                                             std::string_view bindingJSON);

// The channel binding an offer asks for: version 2 for its session lifetime,
// version 1 until its expiry.
base::Error bindOfferChannel(Channel& channel, const Offer& offer);

class ServerHandshake {
 public:
  ServerHandshake() = default;
  ServerHandshake(ServerHandshake&& other) noexcept;
  ServerHandshake& operator=(ServerHandshake&& other) noexcept;
  ~ServerHandshake() { Abort(); }

  // Checks `ke3` and returns the bound channel (target side). Errors:
  // ErrHandshakeUnavailable once ended; ErrHandshakeExpired (ending it) when the
  // offer no longer admits; ErrBoundedValue for a ke3 that does not decode to
  // 1..4096 bytes (still pending); ErrAuthentication (ending it) for a KE3
  // that does not parse or whose client MAC is wrong; then deriveChannel's and
  // the binding's errors.
  base::Result<std::unique_ptr<Channel>> Finish(std::string_view ke3);

  // Wipes the pending client MAC and session secret, the binding and the
  // transcript hash. Safe on an ended or empty handshake.
  void Abort();

  // The binding JSON the OPAQUE context carries (empty once ended).
  std::string_view binding() const { return binding_.json; }

  friend void PrintTo(const ServerHandshake&, std::ostream* os) {
    *os << "bootstrap server handshake [redacted]";
  }

 private:
  friend struct ServerStartAccess;

  std::optional<cspopaque::Server> server_;
  HandshakeBinding binding_{};
  Offer offer_;
  std::optional<cspopaque::ServerOutput> pending_;
  Clocks clocks_;
};

struct ServerStart {
  ServerHandshake handshake;
  std::string ke2;  // base64url of the serialised KE2
};

// Answers a ClientHello. Errors, in order: ErrCredentialsRequired (null
// credentials), ErrOfferExpired (serverAdmissionCurrent), ErrCredentialBinding
// ("credential_id" is not the enrolled credential ID; judged before the
// nonce), ErrFixedSizeValue (client nonce), handshakeBinding's, the OPAQUE
// facility's (configuration, key material), ErrAuthentication (a ke1 that does
// not decode to at most 4096 bytes or parse as KE1, or no KE2 for it).
// Credentials without a registration record are answered from a fake record
// (cspopaque::FakeRegistrationRecord), so the reply looks the same.
base::Result<ServerStart> StartServer(const Credentials* credentials, std::string_view clientNonce,
                                      std::string_view ke1, std::string_view clientProductRelease,
                                      const Offer& offer, const Clocks& clocks = {},
                                      base::Random& random = base::SystemRandom());

}  // namespace e2ee
