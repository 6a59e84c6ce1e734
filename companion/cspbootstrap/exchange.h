// Steps the relay and the direct bootstrap share: the offer of an attempt,
// the controller's hello, the request frame and the sealed answers, and the
// companion identity object. Internal to the package.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/cspbootstrap/clocks.h"
#include "companion/cspidentity/binding.h"
#include "companion/e2ee/channel.h"
#include "companion/e2ee/handshake.h"
#include "companion/e2ee/offer.h"
#include "companion/framedrelay/connection.h"

namespace cspbootstrap {

inline constexpr std::string_view kBootstrapCategory = "bootstrap";
inline constexpr base::Duration kOfferAdmission = std::chrono::seconds(120);
inline constexpr base::Duration kOfferSession = std::chrono::seconds(120);
inline constexpr base::Duration kExchangeBudget = std::chrono::seconds(35);
inline constexpr std::int64_t kReferenceLifetimeMS = 120000;
inline constexpr std::size_t kMaxIdentityObject = 4096;

// prefix + 32 lower-case hex digits of 16 fresh random bytes (wiped).
std::string newSessionID(std::string_view prefix);

// The attempt's version-2 offer with the fixed values; "product_release" is
// `releaseEnvelope` (empty for none).
base::Result<e2ee::Offer> newBootstrapOffer(std::string_view sessionID, std::string_view computerID,
                                            base::ByteView credentialID,
                                            const e2ee::OfferBinding& binding,
                                            std::string_view releaseEnvelope, const Clocks& clocks);

// The companion identity object: "companion" (the binding's JSON form), then,
// when `utcUnixMS` is given, "utc_unix_ms" and "utc_reference_expires_ms".
std::string encodeIdentityObject(const cspidentity::Binding& binding,
                                 std::optional<std::int64_t> utcUnixMS);

struct OpenedRequest {
  e2ee::RoutingMetadata metadata;
  base::SecretBytes plaintext;
};
// Reads one secure frame and opens it.
base::Result<OpenedRequest> readRequest(const base::Context& ctx, framedrelay::Connection& conn,
                                        e2ee::Channel& channel);

// Seals `plaintext` ("bootstrap" category) and writes it as a secure frame.
base::Error writeAnswer(const base::Context& ctx, framedrelay::Connection& conn,
                        e2ee::Channel& channel, std::string_view requestID,
                        std::int64_t deadlineUnixMS, base::ByteView plaintext);

}  // namespace cspbootstrap
