// Package icehandoff: the ICE participant, the media relay credentials as
// they travel to the stream sender.
//
// A Participant carries the ICE transport mode, the relay credentials as raw
// JSON (they hold the relay password), the owned-time anchor that lets the
// worker carry registry time forward on the continuous clock, and optional
// PEM root certificates for a TLS relay. Its JSON form:
//
//   {"mode":"relay-udp","credentials":{...},"time":{"registry_unix_ns":...,
//    "continuous_ns":...,"valid_for_ns":...},"roots_pem":"<base64>"}
//
// members in that order, "roots_pem" left out when empty. Nothing of a
// participant is ever printed: every text form is
// "[private owned ICE participant]". Holders wipe the credentials (Wipe) as
// soon as they have encoded them, and wipe the encoding when it has been sent.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "mediaworker/continuous/owned_time.h"

namespace icehandoff {

inline const base::FixedError ErrParticipantUnavailable{"owned media participant unavailable"};

inline constexpr std::string_view kParticipantText = "[private owned ICE participant]";
inline constexpr std::size_t kMaxCredentials = 16384;
inline constexpr std::size_t kMaxRootsPEM = 32768;

struct Participant {
  std::string Mode;               // "auto", "auto-udp", "relay-tcp", "relay-tls", "relay-udp"
  base::SecretBytes Credentials;  // a JSON object, 1 to 16384 bytes
  continuous::OwnedTimeAnchor Time;
  base::Bytes RootsPEM;  // at most 32768 bytes; empty: none

  Participant() = default;
  Participant(Participant&&) noexcept = default;
  Participant& operator=(Participant&&) noexcept = default;
  Participant Clone() const;
  // Zeroes the credentials; the rest stays.
  void Wipe() { Credentials.Clear(); }
  std::string String() const { return std::string(kParticipantText); }
};

// Appends the participant's JSON form. The caller wipes `out` when done, and
// reserves ParticipantJSONBound more bytes first: a buffer that grows once the
// credentials are in leaves a copy of them behind.
void AppendParticipantJSON(std::string& out, const Participant& participant);
// The most bytes AppendParticipantJSON appends for `participant`.
std::size_t ParticipantJSONBound(const Participant& participant);

void PrintTo(const Participant& participant, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const Participant& participant);

}  // namespace icehandoff
