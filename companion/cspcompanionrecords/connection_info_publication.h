// ConnectionInfoPublication: the published form of a prepared product
// connection, the value PrepareProductConnection hands its caller. It owns
// its copies: the signed envelope, the relay address and a deep copy of the
// relay endpoint of the connection's verified trust.
//
//   auto publication = pkg->PrepareProductConnection(ctx);
//   auto text = publication->CopyText();            // shown or sent to the phone
//   auto carriers = publication->RelayCarriers(now);  // at most one: "wss"
//
// The relay address is the endpoint's host and decimal port joined by a
// colon, a host that contains a colon (an IPv6 literal) in square brackets.
// A default-constructed publication is empty: the one every failure returns.
#pragma once

#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspcarrier/endpoint.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/framedrelay/dial.h"

namespace cspcompanionrecords {

inline const base::FixedError ErrProductRelayCarrierUnavailable{
    "portable Companion product Relay carrier unavailable"};
inline const base::FixedError ErrProductPublicationRejected{
    "portable Companion product ConnectionInfo publication rejected"};

// "host:port", the host in square brackets when it contains a colon.
std::string productRelayAddress(const cspconnectioninfo::FixedServiceEndpoint& endpoint);

class ConnectionInfoPublication {
 public:
  ConnectionInfoPublication() = default;
  // Takes `encoded` (the signed envelope) and a deep copy of `relayEndpoint`.
  ConnectionInfoPublication(base::Bytes encoded,
                            const cspconnectioninfo::FixedServiceEndpoint& relayEndpoint);
  ConnectionInfoPublication(const ConnectionInfoPublication&) = default;
  ConnectionInfoPublication& operator=(const ConnectionInfoPublication&) = default;
  ConnectionInfoPublication(ConnectionInfoPublication&&) = default;
  ConnectionInfoPublication& operator=(ConnectionInfoPublication&&) = default;
  // The envelope copy is overwritten before it is freed.
  ~ConnectionInfoPublication();

  bool empty() const { return encoded_.empty(); }
  const std::string& RelayAddress() const { return relayAddress_; }
  // A fresh copy of the signed envelope bytes (empty when the publication is).
  base::Bytes Bytes() const { return encoded_; }
  // "QS-LINK-JOIN-1:" and the unpadded base64url of the envelope, through
  // EncodeCopy (which verifies the document and bounds it to 24576 bytes).
  // The bytes must be one exact envelope. Every failure:
  // ErrProductPublicationRejected.
  base::Result<std::string> CopyText() const;
  // No carrier named: none and no error. Otherwise the carrier must be "wss",
  // `now` given and returning a set time, and the endpoint's address equal to
  // RelayAddress(): one Carrier with a deep copy of the endpoint and `now`.
  // Every failure: ErrProductRelayCarrierUnavailable.
  base::Result<std::vector<framedrelay::Carrier>> RelayCarriers(
      const cspcarrier::WallClockFunc& now) const;

 private:
  base::Bytes encoded_;
  std::string relayAddress_;
  cspconnectioninfo::FixedServiceEndpoint relayEndpoint_;
};

}  // namespace cspcompanionrecords
