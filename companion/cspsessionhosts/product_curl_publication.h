// What one curl agent needs to reach this computer: a fresh single-use
// descriptor together with the host's TLS name, its pinned public key, its
// expiry and the routes it is reached on, as one ProductCurlPublication, and
// CopyText, the whole publication as one compact JSON text for the agent.
//
// The publication carries the descriptor's secret. CopyText's text lives in
// wiping storage and every buffer it was built in is overwritten before it
// returns; WipeSecret clears the publication's own copy once it was handed
// out.
//
// A route candidate names the host by its TLS name H and says where it is
// reached (address A, "host:port"): "url" is "https://H:P" and "connect_to"
// the curl connect-to mapping "H:P:A", so the client sends the TLS name H
// while it connects to A. An IPv6 host in A is written in square brackets.
//
// Pure values and functions; safe from any thread.
//
//   auto text = publication.CopyText();
//   if (!text) return text.error();
//   page.Show(base::AsString(text->view()));
//   publication.WipeSecret();
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspcurl/descriptor.h"

namespace cspsessionhosts {

inline const base::FixedError ErrPublicationUnavailable{"product Curl publication unavailable"};
inline const base::FixedError ErrPublicationExpired{"product Curl publication expired"};

inline constexpr std::uint64_t kPublicationVersion = 1;
// How long a new descriptor may be redeemed.
inline constexpr std::chrono::milliseconds kDescriptorLifetime = std::chrono::seconds(300);

struct ProductCurlRouteCandidate {
  std::string Transport;  // "lan" or "relay"
  std::string URL;        // "https://" + H + ":" + P
  std::string ConnectTo;  // H + ":" + P + ":" + A

  friend bool operator==(const ProductCurlRouteCandidate&,
                         const ProductCurlRouteCandidate&) = default;
};

struct ProductCurlPublication {
  std::uint64_t Version = 0;
  std::string Profile;
  std::string RouteMode;
  std::string EndpointHost;
  std::string SPKIPin;
  base::WallTime ExpiresAt;
  bool FallbackBeforeRequestOnly = false;
  std::vector<ProductCurlRouteCandidate> Candidates;
  cspcurl::Descriptor Descriptor;

  // The publication as JSON: its members in the order above, then the
  // descriptor's, compact; the expiry as RFC 3339 UTC text. Errors:
  // ErrPublicationUnavailable unless version 1, profile "raw_tls_pinned_v1",
  // at least one candidate and a descriptor secret; an expiry that has no
  // time.
  base::Result<base::SecretBytes> CopyText() const;

  // Overwrites the descriptor's secret and empties it.
  void WipeSecret() { Descriptor.WipeSecret(); }
};

// The candidate of `transport` for TLS name `host` reached at `address`
// ("host:port"); an address that does not split gives an empty port.
ProductCurlRouteCandidate productCurlCandidate(std::string_view transport, std::string_view host,
                                               std::string_view address);

// The LAN route's address for clients: host ":" port, the host in square
// brackets when it holds ":".
std::string productCurlLANAddress(std::string_view publicHost, std::string_view port);

// The last instant a descriptor issued at `now` may be redeemed: now +
// `lifetime` (300 s) when that lies before the host's expiry, else the expiry
// less 1 ms. ErrPublicationExpired when that is not after `now` or a time is
// missing.
base::Result<base::WallTime> productCurlRedeemBy(
    base::WallTime now, base::WallTime expiresAt,
    std::chrono::milliseconds lifetime = kDescriptorLifetime);

// How long to wait until `deadline`: zero when either time is missing or
// the deadline has passed.
std::chrono::milliseconds productCurlOwnerRemaining(base::WallTime deadline, base::WallTime now);

}  // namespace cspsessionhosts
