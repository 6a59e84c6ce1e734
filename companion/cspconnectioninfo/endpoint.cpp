#include "companion/cspconnectioninfo/endpoint.h"

#include "base/ct.h"
#include "base/hash.h"

namespace cspconnectioninfo {
namespace {

bool KnownService(std::string_view s) { return s == kServiceRegistry || s == kServiceRelay; }

std::string_view CarrierOf(std::string_view service) {
  return service == kServiceRegistry ? kCarrierHTTPS : kCarrierWSS;
}

base::Error validateCarrier(const FixedServiceEndpoint& e) {
  if (e.Carrier.empty()) return {};
  if ((e.Carrier == kCarrierWSS && e.Service == kServiceRelay) ||
      (e.Carrier == kCarrierHTTPS && e.Service == kServiceRegistry))
    return {};
  return ErrCarrier;
}

base::Error ValidateHost(const FixedServiceEndpoint& e) {
  if (e.HostKind == kHostDNS) {
    if (!validDNSALabel(e.Host)) return ErrEndpointDNSHost;
    return {};
  }
  if (e.HostKind != kHostIP) return ErrEndpointHostKind;
  if (!validIPLiteral(e.Host)) return ErrEndpointIPLiteral;
  const IPAddress address = *ParseIPAddress(e.Host);
  if (e.NetworkPolicy == kPolicyPublic && !publicGlobalAddress(address))
    return ErrNonPublicIPLiteral;
  if (e.NetworkPolicy == kPolicyCompany && !e.allowsResolvedAddress(address))
    return ErrCompanyIPOutside;
  return {};
}

base::Error ValidateTargets(const FixedServiceEndpoint& e) {
  for (std::size_t i = 0; i < e.AllowedTargets.size(); ++i) {
    const IPPrefix& p = e.AllowedTargets[i];
    if (e.NetworkPolicy == kPolicyCompany && p.PrefixBits == 0) return ErrCompanyTargets;
    if (!p.parsed() || (i > 0 && comparePrefix(e.AllowedTargets[i - 1], p) >= 0))
      return ErrEndpointTargets;
  }
  return {};
}

}  // namespace

base::Result<IPPrefixValue> IPPrefix::parsed() const {
  IPPrefixValue v;
  if (Family == "ipv4") {
    if (NetworkBytes.size() != 4 || PrefixBits > 32) return base::Fail(ErrIPv4Prefix);
    v.network.family = IPFamily::kIPv4;
  } else if (Family == "ipv6") {
    if (NetworkBytes.size() != 16 || PrefixBits > 128) return base::Fail(ErrIPv6Prefix);
    v.network.family = IPFamily::kIPv6;
  } else {
    return base::Fail(ErrPrefixFamily);
  }
  std::copy(NetworkBytes.begin(), NetworkBytes.end(), v.network.bytes.begin());
  if (v.network.IsIPv4Mapped()) return base::Fail(ErrMappedPrefix);
  v.bits = unsigned(PrefixBits);
  // No host bit may be set: the rest of the partial byte and every later byte.
  std::size_t i = v.bits / 8;
  if (v.bits % 8 != 0 && (v.network.bytes[i++] & (0xFF >> (v.bits % 8))) != 0)
    return base::Fail(ErrNoncanonicalPrefix);
  for (; i < v.network.size(); ++i)
    if (v.network.bytes[i] != 0) return base::Fail(ErrNoncanonicalPrefix);
  return v;
}

int comparePrefix(const IPPrefix& a, const IPPrefix& b) {
  if (a.Family != b.Family) return a.Family == "ipv4" ? -1 : 1;
  const base::ByteView x = a.NetworkBytes, y = b.NetworkBytes;
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  if (a.PrefixBits != b.PrefixBits) return a.PrefixBits < b.PrefixBits ? -1 : 1;
  return 0;
}

base::Error FixedServiceEndpoint::validate(std::string_view channel,
                                           std::string_view service) const {
  if (Domain != kEndpointDomain || Service != service || !KnownService(Service) ||
      EndpointID.size() != 32 || Port == 0 || Port > 65535 ||
      !(NetworkPolicy == kPolicyPublic || NetworkPolicy == kPolicyLoopback ||
        NetworkPolicy == kPolicyCompany) ||
      AllowedTargets.empty() || AllowedTargets.size() > kMaxEndpointTargets)
    return ErrEndpoint;
  if (NetworkPolicy == kPolicyLoopback && channel != "test") return ErrTestEndpoint;
  if (NetworkPolicy == kPolicyCompany && (!TLS.has_value() || Carrier != CarrierOf(Service)))
    return ErrCompanyCarrier;
  if (base::Error err = ValidateHost(*this)) return err;
  if (base::Error err = ValidateTargets(*this)) return err;
  auto id = cspconnectioninfo::EndpointID(*this);
  if (!id || !base::crypto::ConstantTimeEqual(*id, EndpointID)) return ErrEndpointID;
  return {};
}

bool FixedServiceEndpoint::allowsResolvedAddress(const IPAddress& a) const {
  if (a.family == IPFamily::kInvalid || a.IsIPv4Mapped() || !a.zone.empty() || a.IsUnspecified() ||
      a.IsMulticast())
    return false;
  if (NetworkPolicy == kPolicyPublic) {
    if (!publicGlobalAddress(a)) return false;
  } else if (NetworkPolicy == kPolicyLoopback) {
    if (!a.IsLoopback()) return false;
  } else if (NetworkPolicy == kPolicyCompany) {
    const bool broadcast = a.family == IPFamily::kIPv4 && a.bytes[0] == 255 && a.bytes[1] == 255 &&
                           a.bytes[2] == 255 && a.bytes[3] == 255;
    if (broadcast || a.IsLoopback() || a.IsLinkLocalUnicast()) return false;
  } else {
    return false;
  }
  for (const IPPrefix& target : AllowedTargets) {
    auto prefix = target.parsed();
    if (prefix && prefix->Contains(a)) return true;
  }
  return false;
}

FixedServiceEndpoint cloneEndpoint(const FixedServiceEndpoint& endpoint) {
  return endpoint.Clone();
}

base::Result<std::array<std::uint8_t, 32>> EndpointID(const FixedServiceEndpoint& e) {
  const bool node = !e.NodeKeySHA256.IsNull();
  if (node && (e.Service != kServiceRelay || e.NodeKeySHA256.size() != 32 ||
               base::crypto::IsAllZero(e.NodeKeySHA256)))
    return base::Fail(ErrNodeEndpointKey);
  if (base::Error err = validateCarrier(e)) return base::Fail(err);
  if (e.TLS && (ValidateEndpointTLSProfile(*e.TLS) ||
                (e.Carrier != kCarrierHTTPS && e.Carrier != kCarrierWSS)))
    return base::Fail(ErrTLSCarrier);

  cspwire::CborWriter w;
  w.Head(4, 6 + (node ? 1 : 0) + (e.Carrier.empty() ? 0 : 2) + (e.TLS ? 2 : 0));
  w.Text(e.Service);
  w.Text(e.HostKind);
  w.Text(e.Host);
  w.Uint(e.Port);
  w.Text(e.NetworkPolicy);
  cspwire::CborCodec<std::vector<IPPrefix>>::Encode(w, e.AllowedTargets);
  if (node) w.ByteString(e.NodeKeySHA256);
  if (!e.Carrier.empty()) {
    w.Text(kCarrierMarker);
    w.Text(e.Carrier);
  }
  if (e.TLS) {
    w.Text(kTLSProfileDomain);
    cspwire::CborCodec<EndpointTLSProfile>::Encode(w, *e.TLS);
  }
  if (w.failed()) {
    w.Wipe();
    return base::Fail(w.error());
  }
  auto id = base::crypto::Sha256(
      {base::AsBytes(node ? kNodeEndpointIDLabel : kEndpointIDLabel), w.bytes()});
  w.Wipe();
  return id;
}

base::Error ValidateFixedServiceAddress(std::string_view host, std::uint64_t port) {
  if (port == 0 || port > 65535 || !(validDNSALabel(host) || validIPLiteral(host)))
    return ErrFixedServiceAddress;
  return {};
}

}  // namespace cspconnectioninfo
