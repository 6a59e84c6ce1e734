// The bootstrap channel: AES-256-GCM frames in JSON after a bootstrap
// handshake (handshake.h).
//
// A frame is public routing metadata in clear text (session, request,
// direction, sequence, category, deadline, ciphertext length) and a ciphertext
// whose additional authenticated data is the JSON encoding of that metadata
// (the shared writer, cspwire/json_writer.h). Keys come from the handshake's session secret and
// transcript hash (deriveChannel); each direction has its own key and 4-byte nonce prefix, and the
// nonce is the prefix followed by the frame's sequence as 8 big-endian bytes.
//
// States:
//   unbound  after deriveChannel: Seal and Open answer ErrSessionExpired and
//            close the channel;
//   bound    after one successful BindSession / BindSessionForDuration: frames
//            pass until the deadline;
//   closed   after Close, an expired deadline met by Seal or Open, the counter
//            limit or any refused incoming frame: keys, nonce prefixes and the
//            exporter are wiped; Open answers ErrChannelClosed, Seal
//            ErrOutboundFrame, binding ErrBindingRejected. There is no way back.
//
// A refused outgoing frame leaves the channel as it was; a refused incoming
// frame always closes it. Incoming frames are judged before any decryption:
// metadata, endpoint and sequence, ciphertext form, then the tag. Each
// direction numbers its frames 0, 1, 2, ... and the receiver accepts only the
// next number, so a replayed, reordered, dropped or reflected frame closes the
// channel.
//
// Time: the deadline is a point on the continuous clock (CLOCK_BOOTTIME, which
// keeps counting in suspend, so an 8-hour channel is 8 hours of real time);
// BindSession checks its wall-clock deadline once and converts it, so moving
// the wall clock afterwards changes nothing.
//
// Concurrency: every operation holds the channel's one lock for its whole run,
// so any task may seal, open, bind or close; the counters advance in lock order.
//
//   auto channel = ASSERT_VALUE(deriveChannel(secret, transcript, /*controllerSide=*/false));
//   channel->BindSessionForDuration("session-1", {"bootstrap"}, std::chrono::hours(1));
//   auto frame = channel->Seal("req-1", "bootstrap", deadlineMS, plaintext);
//   auto plaintext = channel->Open(received);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/aead.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"

namespace e2ee {

inline constexpr std::string_view kControllerToTarget = "controller_to_target";
inline constexpr std::string_view kTargetToController = "target_to_controller";
inline constexpr std::string_view kFrameProfile = "companion_e2ee_v1";
inline constexpr std::int64_t kFrameVersion = 1;
inline constexpr std::size_t kMaxFramePlaintext = 524288;
inline constexpr std::size_t kFrameTagSize = 16;
inline constexpr std::size_t kMaxFrameCiphertext = kMaxFramePlaintext + kFrameTagSize;
inline constexpr std::uint64_t kMaxFrameSequence = 4294967295u;
inline constexpr base::Duration kMaxChannelLifetime = std::chrono::hours(8);
inline constexpr std::size_t kExporterSize = 32;

inline const base::FixedError ErrSecretBounds{
    "bounded session secret and transcript hash required"};
inline const base::FixedError ErrBindingRejected{"channel session binding rejected"};
inline const base::FixedError ErrLifetimeRejected{"channel session lifetime rejected"};
inline const base::FixedError ErrCapabilityBinding{"channel capability binding rejected"};
inline const base::FixedError ErrDuplicateCapability{"duplicate channel capability"};
inline const base::FixedError ErrSessionExpired{"secure session expired"};
inline const base::FixedError ErrFrameLimit{"secure frame limit reached"};
inline const base::FixedError ErrOutboundFrame{"outbound secure frame rejected"};
inline const base::FixedError ErrChannelClosed{"secure channel is closed"};
inline const base::FixedError ErrEndpointOrSequence{"secure frame endpoint or sequence rejected"};
inline const base::FixedError ErrFrameCiphertext{"secure frame ciphertext rejected"};
inline const base::FixedError ErrFrameAuthentication{"secure frame authentication failed"};
inline const base::FixedError ErrRoutingMetadata{"invalid public routing metadata"};

// The nine clear-text members of a frame, in their JSON order.
struct RoutingMetadata {
  std::int64_t version = 0;
  std::string profile;
  std::string sessionID;
  std::string requestID;
  std::string direction;
  std::uint64_t sequence = 0;
  std::string category;
  std::int64_t deadlineUnixMS = 0;
  std::int64_t ciphertextLength = 0;
  friend bool operator==(const RoutingMetadata&, const RoutingMetadata&) = default;
};

// One frame: the metadata and "ciphertext", unpadded base64url of the
// AES-256-GCM ciphertext followed by its 16-byte tag.
struct Frame {
  RoutingMetadata metadata;
  std::string ciphertext;
  friend bool operator==(const Frame&, const Frame&) = default;
};

// Version 1, profile "companion_e2ee_v1", session and request IDs of 1..128
// bytes, a capability category, a deadline above 0, one of the two direction
// texts and a ciphertext length of 16..524304. The sequence is not judged.
// Error: ErrRoutingMetadata.
base::Error validateMetadata(const RoutingMetadata& metadata);

// The additional authenticated data: the JSON encoding of the nine members
// in their order, after validateMetadata (its error).
base::Result<base::Bytes> canonicalAAD(const RoutingMetadata& metadata);

// The frame as the peer receives it: the nine members, then "ciphertext", in
// the same JSON encoding. The metadata is not judged here.
std::string MarshalFrame(const Frame& frame);

class Channel;

// The key schedule: PRK = HKDF-Extract(SHA-512, salt = transcript hash, IKM =
// session secret); each direction's 36 bytes (key, then nonce prefix) and the
// 32-byte exporter are HKDF-Expand outputs with their labels followed by the
// transcript. The controller side seals "controller_to_target"; the target
// side (the companion) seals "target_to_controller". The PRK and the expanded
// outputs are wiped. The channel reads `continuousClock` and `wallClock`,
// which must outlive it. Errors: ErrSecretBounds unless the secret has at
// least 32 bytes and the transcript hash exactly 64; the cipher's errors.
base::Result<std::unique_ptr<Channel>> deriveChannel(
    base::ByteView sessionSecret, base::ByteView transcriptHash, bool controllerSide,
    base::ContinuousClock& continuousClock = base::SystemContinuousClock(),
    base::WallClock& wallClock = base::SystemWallClock());

class Channel {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Binds to a wall-clock deadline: ErrBindingRejected unless the wall clock
  // reads before `deadlineUnixMS`; the time left is then counted on the
  // continuous clock. Then the common binding rules (below).
  base::Error BindSession(std::string_view sessionID, const std::vector<std::string>& categories,
                          std::int64_t deadlineUnixMS);

  // Binds for `lifetime` from now: ErrLifetimeRejected unless 0 < lifetime <=
  // 8 hours. Then the common binding rules.
  //
  // Common rules: ErrBindingRejected when the channel is closed or bound, the
  // session ID is empty or above 128 bytes, no category is given or the
  // deadline is not after now; ErrCapabilityBinding at the first category that
  // is not a capability category; ErrDuplicateCapability at the first repeated
  // one. A refused binding leaves the channel unbound and open.
  base::Error BindSessionForDuration(std::string_view sessionID,
                                     const std::vector<std::string>& categories,
                                     base::Duration lifetime);

  // Seals `plaintext` as the next frame of this side's direction.
  // Errors: ErrSessionExpired (closing the channel) at or past the deadline or
  // when unbound; ErrFrameLimit (closing) once 4294967295 frames were sealed;
  // ErrOutboundFrame (channel unchanged) when closed, for a request ID that is
  // empty or above 128 bytes, a category not allowed, a deadline not above 0
  // or a plaintext above 524288 bytes; the cipher's errors (channel open).
  base::Result<Frame> Seal(std::string_view requestID, std::string_view category,
                           std::int64_t deadlineUnixMS, base::ByteView plaintext);

  // Opens the next frame of the other direction. Errors, in this order of
  // judgement, each but the first closing the channel: ErrChannelClosed,
  // ErrSessionExpired, ErrFrameLimit, ErrRoutingMetadata, ErrEndpointOrSequence
  // (category not allowed, another session, the wrong direction or not the
  // next sequence), ErrFrameCiphertext (not base64url, not "ciphertext_length"
  // bytes, or outside 16..524304), ErrFrameAuthentication.
  base::Result<base::SecretBytes> Open(const Frame& frame);

  // Wipes the keys, nonce prefixes and exporter, empties the allowed set,
  // clears both deadline forms and marks the channel closed. Idempotent.
  void Close();

  friend void PrintTo(const Channel&, std::ostream* os) { *os << "bootstrap channel [redacted]"; }

 private:
  friend base::Result<std::unique_ptr<Channel>> deriveChannel(base::ByteView, base::ByteView, bool,
                                                              base::ContinuousClock&,
                                                              base::WallClock&);

  struct KeyMaterial {
    base::SecretBytes key;          // 32 bytes
    base::SecretBytes noncePrefix;  // 4 bytes
    std::optional<base::crypto::Aead> aead;
  };

  Channel(base::ContinuousClock& continuousClock, base::WallClock& wallClock)
      : continuousClock_(continuousClock), wallClock_(wallClock) {}

  base::Error bindSession(std::string_view sessionID, const std::vector<std::string>& categories,
                          base::ContinuousTime expiresAt, std::int64_t expiresAtUnixMS);
  // Whether the channel is unbound or its deadline has come.
  bool expiredLocked() const;
  void closeLocked();

  base::ContinuousClock& continuousClock_;
  base::WallClock& wallClock_;

  std::mutex mu_;
  std::string sessionID_;
  std::string_view sendDirection_;
  std::string_view recvDirection_;
  KeyMaterial send_;
  KeyMaterial recv_;
  base::SecretBytes exporter_;
  std::set<std::string, std::less<>> allowed_;
  std::int64_t expiresAtUnixMS_ = 0;
  std::optional<base::ContinuousTime> expiresAt_;
  std::uint64_t sendSequence_ = 0;
  std::uint64_t recvSequence_ = 0;
  bool closed_ = false;
};

}  // namespace e2ee
