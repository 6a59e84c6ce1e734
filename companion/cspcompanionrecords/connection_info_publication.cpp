// The published form of a prepared product connection.
#include "companion/cspcompanionrecords/connection_info_publication.h"

#include <utility>

#include "companion/cspconnectioninfo/connection_copy.h"
#include "companion/cspwire/cbor.h"

namespace cspcompanionrecords {

namespace cci = cspconnectioninfo;

std::string productRelayAddress(const cci::FixedServiceEndpoint& endpoint) {
  const std::string port = std::to_string(endpoint.Port);
  if (endpoint.Host.find(':') != std::string::npos) return "[" + endpoint.Host + "]:" + port;
  return endpoint.Host + ":" + port;
}

ConnectionInfoPublication::ConnectionInfoPublication(base::Bytes encoded,
                                                     const cci::FixedServiceEndpoint& relayEndpoint)
    : encoded_(std::move(encoded)),
      relayAddress_(productRelayAddress(relayEndpoint)),
      relayEndpoint_(cci::cloneEndpoint(relayEndpoint)) {}

ConnectionInfoPublication::~ConnectionInfoPublication() { base::Wipe(encoded_); }

base::Result<std::string> ConnectionInfoPublication::CopyText() const {
  cci::Envelope envelope;
  if (encoded_.empty() || cspwire::UnmarshalExact(encoded_, envelope))
    return base::Fail(ErrProductPublicationRejected);
  auto text = cci::EncodeCopy(envelope.Body.view(), envelope.Signature.view());
  if (!text) return base::Fail(ErrProductPublicationRejected);
  return std::move(*text);
}

base::Result<std::vector<framedrelay::Carrier>> ConnectionInfoPublication::RelayCarriers(
    const cspcarrier::WallClockFunc& now) const {
  std::vector<framedrelay::Carrier> carriers;
  if (relayEndpoint_.Carrier.empty()) return carriers;
  if (relayEndpoint_.Carrier != cci::kCarrierWSS || !now || now().IsZero() ||
      productRelayAddress(relayEndpoint_) != relayAddress_)
    return base::Fail(ErrProductRelayCarrierUnavailable);
  carriers.push_back(framedrelay::Carrier{cci::cloneEndpoint(relayEndpoint_), now});
  return carriers;
}

}  // namespace cspcompanionrecords
