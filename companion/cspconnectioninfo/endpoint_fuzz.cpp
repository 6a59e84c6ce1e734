// Fixed service endpoints and what they carry, from arbitrary bytes. The first
// byte picks the decoder: 0 an endpoint record, 1 a registry candidate
// descriptor, 2 a host text (DNS name, IP literal, resolved address), 3 a
// private CA certificate. Whatever decodes must re-encode to the same bytes and
// answer every question without failing.
//
// Endpoints travel inside documents of at most 6144 bytes, which is the bound
// applied here too.
#include <cstddef>
#include <cstdint>

#include "companion/cspconnectioninfo/candidate_descriptor.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "fuzz/support/seeds.h"

namespace {

using namespace cspconnectioninfo;

void Exercise(const FixedServiceEndpoint& e) {
  for (std::string_view channel : {"production", "test"})
    for (std::string_view service : {kServiceRegistry, kServiceRelay})
      (void)e.validate(channel, service);
  (void)EndpointID(e);
  for (std::string_view a : {"8.8.8.8", "127.0.0.1", "192.168.1.10", "2a00::1", "::1"})
    (void)e.allowsResolvedAddress(*ParseIPAddress(a));
  for (const IPPrefix& p : e.AllowedTargets) {
    (void)p.parsed();
    if (comparePrefix(p, p) != 0) __builtin_trap();
  }
  if (!(cloneEndpoint(e) == e)) __builtin_trap();
}

FixedServiceEndpoint Sample() {
  FixedServiceEndpoint e;
  e.Domain = kEndpointDomain;
  e.Service = kServiceRegistry;
  e.HostKind = kHostDNS;
  e.Host = "registry.example";
  e.Port = 443;
  e.NetworkPolicy = kPolicyCompany;
  IPPrefix p{"ipv4", base::NullableBytes({192, 168, 1, 0}), 24};
  e.AllowedTargets = {p};
  e.Carrier = kCarrierHTTPS;
  e.TLS = EndpointTLSProfile{std::string(kTLSProfileDomain), "system", "registry.example",
                             std::vector<base::NullableBytes>{}, base::NullableBytes::Empty()};
  e.EndpointID = base::ByteView(EndpointID(e).value());
  return e;
}

void WriteSeeds(fuzzsupport::Seeds& seeds) {
  FixedServiceEndpoint e = Sample();
  seeds.Add("endpoint", 0, cspwire::Marshal(e).value());
  e.Service = kServiceRelay;
  e.Carrier = kCarrierWSS;
  e.NodeKeySHA256 = base::NullableBytes(base::Bytes(32, 0x5A));
  e.HostKind = kHostIP;
  e.Host = "192.168.1.7";
  e.EndpointID = base::ByteView(EndpointID(e).value());
  seeds.Add("relay_endpoint", 0, cspwire::Marshal(e).value());
  RegistryCandidateDescriptor d{std::string(kCandidateDescriptorDomain),
                                1,
                                "registry.company",
                                "company.realm",
                                base::NullableBytes(base::Bytes(32, 1)),
                                base::NullableBytes(base::Bytes(32, 2)),
                                Sample()};
  seeds.Add("descriptor", 1, cspwire::Marshal(d).value());
  seeds.Add("dns", 2, base::AsBytes(std::string_view("xn--bcher-kva.example")));
  seeds.Add("ipv6", 2, base::AsBytes(std::string_view("fe80::1%eth0")));
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size - 1 > 6144) return 0;
  base::ByteView input(data + 1, size - 1);
  switch (data[0]) {
    case 0: {
      FixedServiceEndpoint e;
      if (cspwire::UnmarshalExact(input, e)) return 0;
      if (cspwire::Marshal(e).value() != base::ToBytes(input)) __builtin_trap();
      Exercise(e);
      break;
    }
    case 1:
      if (auto d = ParseRegistryCandidateDescriptor(input)) {
        if (cspwire::Marshal(*d).value() != base::ToBytes(input)) __builtin_trap();
        Exercise(d->Endpoint);
      }
      break;
    case 2: {
      std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
      (void)validDNSALabel(text);
      if (validIPLiteral(text) && FormatIPAddress(*ParseIPAddress(text)) != text) __builtin_trap();
      if (auto a = ParseIPAddress(text)) {
        (void)publicGlobalAddress(*a);
        if (!ParseIPAddress(FormatIPAddress(*a))) __builtin_trap();
      }
      (void)ValidateFixedServiceAddress(text, 443);
      break;
    }
    case 3:
      (void)ParsePrivateCACertificate(input);
      (void)CertificateSPKISHA256(input);
      break;
    default:
      break;
  }
  return 0;
}
