// Package mediahandoff: packing media relay credentials into the ICE
// participant handed to the stream sender.
//
// The product connection obtains relay credentials from the registry for one
// channel and media node; Capture checks the transport options, checks the
// credentials' times against registry time carried on the continuous clock,
// and packs them. Every failure is the one error "owned media participant
// unavailable" with an empty participant: the caller learns nothing of which
// check failed. Stateless; safe for concurrent use.
#pragma once

#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/turnaccess/credentials.h"
#include "mediaworker/continuous/owned_time.h"
#include "mediaworker/icehandoff/participant.h"

namespace mediahandoff {

// Mode exactly one of "auto", "auto-udp", "relay-tcp", "relay-tls",
// "relay-udp"; roots at most 32768 bytes and either empty or holding at least
// one PEM certificate that parses.
bool ValidOptions(std::string_view mode, base::ByteView rootsPEM);

struct Captured {
  base::Duration RenewalDelay{0};
  icehandoff::Participant Participant;
};

// Packs `credentials` (with `rootsPEM`) for `mode`. In order: ValidOptions;
// an owned-time anchor of 600 s captured with `clock` and `registryTime`
// (continuous::CaptureOwnedTime, whose source may take at most 250 ms) and
// the registry time read from it; the expiry more than 15 s and at most 600 s
// after that time; the renewal time above 0 and before the expiry; the node
// and URLs valid (turnaccess::Descriptor::Validate); user name and password
// 1 to 512 bytes each; the JSON encoding 1 to 16384 bytes while ctx is live.
// The renewal delay is the renewal time minus the registry time, at least 1 s.
// Error: icehandoff::ErrParticipantUnavailable.
base::Result<Captured> Capture(const base::Context& ctx, std::shared_ptr<continuous::Clock> clock,
                               const continuous::WallTimeSource& registryTime,
                               std::string_view mode, const turnaccess::Credentials& credentials,
                               base::ByteView rootsPEM);

// The credentials' JSON form ("node_id", "urls", "username", "password",
// "expires_at_seconds", "renew_after_seconds"), in a wiped buffer.
base::SecretBytes EncodeCredentials(const turnaccess::Credentials& credentials);

}  // namespace mediahandoff
