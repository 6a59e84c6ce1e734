#include "companion/cspconnectioninfo/endpoint.h"

#include <gtest/gtest.h>

#include "companion/cspconnectioninfo/candidate_descriptor.h"
#include "companion/cspidentity/registry_trust.h"
#include "testkit/error_assert.h"
#include "testkit/named_values.h"
#include "testkit/trust_factory.h"

namespace cspconnectioninfo {
namespace {

IPPrefix Prefix(std::string_view text) {
  const std::size_t slash = text.find('/');
  IPAddress a = ParseIPAddress(text.substr(0, slash)).value();
  IPPrefix p;
  p.Family = a.family == IPFamily::kIPv4 ? "ipv4" : "ipv6";
  p.NetworkBytes = base::ByteView(a.bytes.data(), a.size());
  p.PrefixBits = std::stoul(std::string(text.substr(slash + 1)));
  return p;
}

IPAddress Addr(std::string_view text) { return ParseIPAddress(text).value(); }

EndpointTLSProfile SystemTLS(std::string name = "registry.example") {
  return {std::string(kTLSProfileDomain), "system", std::move(name),
          std::vector<base::NullableBytes>{}, base::NullableBytes::Empty()};
}

// A valid endpoint of `policy`, its identifier computed again after each bend.
struct EndpointMaker {
  FixedServiceEndpoint e;
  explicit EndpointMaker(std::string_view policy, std::string_view service = kServiceRegistry) {
    e.Domain = kEndpointDomain;
    e.Service = service;
    e.HostKind = kHostDNS;
    e.Host = "registry.example";
    e.Port = 443;
    e.NetworkPolicy = policy;
    e.AllowedTargets = {Prefix("0.0.0.0/0"), Prefix("::/0")};
    if (policy == kPolicyCompany) {
      e.AllowedTargets = {Prefix("192.168.1.0/24")};
      e.Carrier = service == kServiceRegistry ? kCarrierHTTPS : kCarrierWSS;
      e.TLS = SystemTLS();
    }
    if (policy == kPolicyLoopback) e.AllowedTargets = {Prefix("127.0.0.0/8"), Prefix("::1/128")};
  }
  template <typename F>
  FixedServiceEndpoint With(F bend) const {
    FixedServiceEndpoint copy = e;
    bend(copy);
    copy.EndpointID = base::NullableBytes::Empty();
    // An endpoint whose identifier cannot be computed still carries 32 bytes,
    // so the rule before the identifier check is the one that answers.
    auto id = EndpointID(copy);
    copy.EndpointID =
        id ? base::NullableBytes(base::ByteView(*id)) : base::NullableBytes(base::Bytes(32, 0xEE));
    return copy;
  }
  FixedServiceEndpoint Valid() const {
    return With([](FixedServiceEndpoint&) {});
  }
};

TEST(EndpointTest, IdentifierKnownAnswer) {
  auto v = testkit::ReadNamedValues(std::string(QS_SOURCE_ROOT) +
                                    "/companion/cspconnectioninfo/testdata/endpoint_vectors.txt");
  ASSERT_FALSE(v.empty());
  FixedServiceEndpoint registry = EndpointMaker(kPolicyPublic).With([](FixedServiceEndpoint& e) {
    e.Carrier = kCarrierHTTPS;
    e.TLS = SystemTLS();
  });
  EXPECT_EQ(base::ToHex(registry.EndpointID), v["registry_id"]);
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(cspwire::Marshal(registry))), v["registry_endpoint"]);
  EXPECT_FALSE(registry.validate("production", kServiceRegistry));

  FixedServiceEndpoint relay;
  ASSERT_FALSE(cspwire::UnmarshalExact(*base::FromHex(v["relay_endpoint"]), relay));
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(EndpointID(relay))), v["relay_id"]);
  EXPECT_FALSE(relay.validate("production", kServiceRelay));
  EXPECT_ERROR(relay.validate("production", kServiceRegistry), ErrEndpoint);
  EXPECT_TRUE(relay.allowsResolvedAddress(Addr("2a00:1450::2")));
  EXPECT_FALSE(relay.allowsResolvedAddress(Addr("8.8.8.8")));
}

TEST(EndpointTest, IdentifierCovers) {
  EndpointMaker m(kPolicyPublic, kServiceRelay);
  const auto base = ASSERT_VALUE(EndpointID(m.e));
  FixedServiceEndpoint other = m.e;
  other.Domain = "something else";
  other.EndpointID = base::NullableBytes(base::Bytes(32, 7));
  EXPECT_EQ(ASSERT_VALUE(EndpointID(other)), base);
  other.Carrier = kCarrierWSS;
  EXPECT_NE(ASSERT_VALUE(EndpointID(other)), base);
  FixedServiceEndpoint node = m.e;
  node.NodeKeySHA256 = base::NullableBytes(base::Bytes(32, 0x5A));
  EXPECT_NE(ASSERT_VALUE(EndpointID(node)), base);

  struct Case {
    const char* name;
    void (*bend)(FixedServiceEndpoint&);
    base::Error want;
  };
  const Case cases[] = {
      {"node key on registry",
       [](FixedServiceEndpoint& e) {
         e.Service = kServiceRegistry;
         e.NodeKeySHA256 = base::NullableBytes(base::Bytes(32, 1));
       },
       ErrNodeEndpointKey},
      {"zero node key",
       [](FixedServiceEndpoint& e) { e.NodeKeySHA256 = base::NullableBytes(base::Bytes(32, 0)); },
       ErrNodeEndpointKey},
      {"short node key",
       [](FixedServiceEndpoint& e) { e.NodeKeySHA256 = base::NullableBytes(base::Bytes(31, 1)); },
       ErrNodeEndpointKey},
      {"https on relay", [](FixedServiceEndpoint& e) { e.Carrier = kCarrierHTTPS; }, ErrCarrier},
      {"tls without carrier", [](FixedServiceEndpoint& e) { e.TLS = SystemTLS(); }, ErrTLSCarrier},
      {"bad tls profile",
       [](FixedServiceEndpoint& e) {
         e.Carrier = kCarrierWSS;
         e.TLS = SystemTLS("Upper.example");
       },
       ErrTLSCarrier},
  };
  for (const Case& c : cases) {
    FixedServiceEndpoint e = m.e;
    c.bend(e);
    EXPECT_RESULT_ERROR(EndpointID(e), c.want) << c.name;
  }
}

TEST(EndpointTest, ValidationTable) {
  struct Case {
    const char* name;
    std::string_view policy;
    void (*bend)(FixedServiceEndpoint&);
    base::Error want;  // no error: valid
  };
  using E = FixedServiceEndpoint&;
  const Case cases[] = {
      {"public valid", kPolicyPublic, [](E) {}, {}},
      {"company valid", kPolicyCompany, [](E) {}, {}},
      {"port 0", kPolicyPublic, [](E e) { e.Port = 0; }, ErrEndpoint},
      {"port 65536", kPolicyPublic, [](E e) { e.Port = 65536; }, ErrEndpoint},
      {"port 65535", kPolicyPublic, [](E e) { e.Port = 65535; }, {}},
      {"domain", kPolicyPublic, [](E e) { e.Domain = "QS fixed service endpoint v2"; },
       ErrEndpoint},
      {"policy", kPolicyPublic, [](E e) { e.NetworkPolicy = "lan"; }, ErrEndpoint},
      {"no targets", kPolicyPublic, [](E e) { e.AllowedTargets.clear(); }, ErrEndpoint},
      {"nine targets", kPolicyPublic,
       [](E e) {
         e.AllowedTargets.clear();
         for (int i = 1; i <= 9; ++i)
           e.AllowedTargets.push_back(Prefix(std::to_string(i) + ".0.0.0/8"));
       },
       ErrEndpoint},
      {"eight targets",
       kPolicyPublic,
       [](E e) {
         e.AllowedTargets.clear();
         for (int i = 1; i <= 8; ++i)
           e.AllowedTargets.push_back(Prefix(std::to_string(i) + ".0.0.0/8"));
       },
       {}},
      {"test loopback in production", kPolicyLoopback, [](E) {}, ErrTestEndpoint},
      {"company without tls", kPolicyCompany, [](E e) { e.TLS.reset(); }, ErrCompanyCarrier},
      {"company registry over wss", kPolicyCompany, [](E e) { e.Carrier = kCarrierWSS; },
       ErrCompanyCarrier},
      {"company without carrier", kPolicyCompany,
       [](E e) {
         e.Carrier.clear();
         e.TLS.reset();
       },
       ErrCompanyCarrier},
      {"upper-case host", kPolicyPublic, [](E e) { e.Host = "Registry.example"; },
       ErrEndpointDNSHost},
      {"public ip literal",
       kPolicyPublic,
       [](E e) {
         e.HostKind = kHostIP;
         e.Host = "8.8.8.8";
       },
       {}},
      {"upper-case ipv6 literal", kPolicyPublic,
       [](E e) {
         e.HostKind = kHostIP;
         e.Host = "2A00:1450::1";
       },
       ErrEndpointIPLiteral},
      {"leading zero literal", kPolicyPublic,
       [](E e) {
         e.HostKind = kHostIP;
         e.Host = "2a00:1450::01";
       },
       ErrEndpointIPLiteral},
      {"private literal in public", kPolicyPublic,
       [](E e) {
         e.HostKind = kHostIP;
         e.Host = "192.168.1.1";
       },
       ErrNonPublicIPLiteral},
      {"company literal inside",
       kPolicyCompany,
       [](E e) {
         e.HostKind = kHostIP;
         e.Host = "192.168.1.10";
       },
       {}},
      {"company literal outside", kPolicyCompany,
       [](E e) {
         e.HostKind = kHostIP;
         e.Host = "192.168.2.10";
       },
       ErrCompanyIPOutside},
      {"host kind", kPolicyPublic, [](E e) { e.HostKind = "onion"; }, ErrEndpointHostKind},
      {"company zero-bit target", kPolicyCompany,
       [](E e) { e.AllowedTargets = {Prefix("0.0.0.0/0")}; }, ErrCompanyTargets},
      {"ascending /8 then /16",
       kPolicyPublic,
       [](E e) { e.AllowedTargets = {Prefix("10.0.0.0/8"), Prefix("10.0.0.0/16")}; },
       {}},
      {"descending", kPolicyPublic,
       [](E e) { e.AllowedTargets = {Prefix("10.0.0.0/16"), Prefix("10.0.0.0/8")}; },
       ErrEndpointTargets},
      {"duplicate target", kPolicyPublic,
       [](E e) { e.AllowedTargets = {Prefix("10.0.0.0/8"), Prefix("10.0.0.0/8")}; },
       ErrEndpointTargets},
      {"ipv6 before ipv4", kPolicyPublic,
       [](E e) { e.AllowedTargets = {Prefix("::/0"), Prefix("0.0.0.0/0")}; }, ErrEndpointTargets},
      {"noncanonical target", kPolicyPublic,
       [](E e) {
         e.AllowedTargets = {Prefix("10.0.0.0/8")};
         e.AllowedTargets[0].NetworkBytes = base::NullableBytes({10, 1, 0, 0});
       },
       ErrEndpointTargets},
  };
  for (const Case& c : cases) {
    FixedServiceEndpoint e = EndpointMaker(c.policy).With(c.bend);
    EXPECT_ERROR(e.validate("production", kServiceRegistry), c.want) << c.name;
  }
  // A wrong identifier, and the loopback endpoint on the test channel.
  FixedServiceEndpoint wrongID = EndpointMaker(kPolicyPublic).Valid();
  wrongID.EndpointID = base::NullableBytes(base::Bytes(32, 1));
  EXPECT_ERROR(wrongID.validate("production", kServiceRegistry), ErrEndpointID);
  wrongID.EndpointID = base::NullableBytes(base::Bytes(31, 1));
  EXPECT_ERROR(wrongID.validate("production", kServiceRegistry), ErrEndpoint);
  FixedServiceEndpoint loopback = EndpointMaker(kPolicyLoopback).Valid();
  EXPECT_FALSE(loopback.validate("test", kServiceRegistry));
  EXPECT_ERROR(loopback.validate("test", kServiceRelay), ErrEndpoint);
}

TEST(EndpointTest, PrefixParsingAndOrder) {
  EXPECT_TRUE(Prefix("10.0.0.0/8").parsed());
  EXPECT_TRUE(Prefix("::/0").parsed());
  EXPECT_RESULT_ERROR(Prefix("10.1.0.0/8").parsed(), ErrNoncanonicalPrefix);
  EXPECT_RESULT_ERROR(Prefix("::ffff:0:0/96").parsed(), ErrMappedPrefix);
  IPPrefix p = Prefix("10.0.0.0/8");
  p.PrefixBits = 33;
  EXPECT_RESULT_ERROR(p.parsed(), ErrIPv4Prefix);
  p = Prefix("::/0");
  p.PrefixBits = 129;
  EXPECT_RESULT_ERROR(p.parsed(), ErrIPv6Prefix);
  p.PrefixBits = 0;
  p.NetworkBytes = base::NullableBytes(base::Bytes(4, 0));
  EXPECT_RESULT_ERROR(p.parsed(), ErrIPv6Prefix);
  p.Family = "IPv4";
  EXPECT_RESULT_ERROR(p.parsed(), ErrPrefixFamily);
  EXPECT_TRUE(Prefix("255.255.255.255/32").parsed());
  EXPECT_RESULT_ERROR(Prefix("255.255.255.255/31").parsed(), ErrNoncanonicalPrefix);

  EXPECT_EQ(comparePrefix(Prefix("10.0.0.0/8"), Prefix("10.0.0.0/16")), -1);
  EXPECT_EQ(comparePrefix(Prefix("10.0.0.0/16"), Prefix("10.0.0.0/8")), 1);
  EXPECT_EQ(comparePrefix(Prefix("10.0.0.0/8"), Prefix("10.0.0.0/8")), 0);
  EXPECT_EQ(comparePrefix(Prefix("200.0.0.0/8"), Prefix("::/0")), -1);
  EXPECT_EQ(comparePrefix(Prefix("::/0"), Prefix("0.0.0.0/0")), 1);
  EXPECT_EQ(comparePrefix(Prefix("9.0.0.0/8"), Prefix("10.0.0.0/8")), -1);
}

TEST(EndpointTest, ResolvedAddressFilter) {
  const FixedServiceEndpoint publicEP = EndpointMaker(kPolicyPublic).Valid();
  const FixedServiceEndpoint company =
      EndpointMaker(kPolicyCompany).With([](FixedServiceEndpoint& e) {
        e.AllowedTargets = {Prefix("127.0.0.0/8"), Prefix("169.254.0.0/16"),
                            Prefix("192.168.1.0/24"), Prefix("255.255.255.255/32"),
                            Prefix("fe80::/10")};
      });
  const FixedServiceEndpoint loopback = EndpointMaker(kPolicyLoopback).Valid();
  struct Case {
    std::string_view address;
    bool publicOK, companyOK, loopbackOK;
  };
  for (const auto& [address, publicOK, companyOK, loopbackOK] :
       std::initializer_list<Case>{{"8.8.8.8", true, false, false},
                                   {"100.64.1.1", false, false, false},
                                   {"192.168.1.1", false, true, false},
                                   {"192.168.1.10", false, true, false},
                                   {"192.168.2.10", false, false, false},
                                   {"2001:db8::1", false, false, false},
                                   {"2a00:1450::1", true, false, false},
                                   {"2002::1", false, false, false},
                                   {"fd00::1", false, false, false},
                                   {"169.254.1.1", false, false, false},
                                   {"127.0.0.1", false, false, true},
                                   {"127.9.9.9", false, false, true},
                                   {"::1", false, false, true},
                                   {"255.255.255.255", false, false, false},
                                   {"0.0.0.0", false, false, false},
                                   {"::", false, false, false},
                                   {"224.0.0.1", false, false, false},
                                   {"ff02::1", false, false, false},
                                   {"fe80::1", false, false, false},
                                   {"fe80::1%eth0", false, false, false},
                                   {"::ffff:8.8.8.8", false, false, false},
                                   {"::ffff:127.0.0.1", false, false, false},
                                   {"::ffff:192.168.1.10", false, false, false}}) {
    const IPAddress a = Addr(address);
    EXPECT_EQ(publicEP.allowsResolvedAddress(a), publicOK) << address;
    EXPECT_EQ(company.allowsResolvedAddress(a), companyOK) << address;
    EXPECT_EQ(loopback.allowsResolvedAddress(a), loopbackOK) << address;
  }
  // Targets bound the public policy too, and unparsable targets are skipped.
  FixedServiceEndpoint narrow = publicEP;
  narrow.AllowedTargets = {Prefix("1.0.0.0/8")};
  EXPECT_FALSE(narrow.allowsResolvedAddress(Addr("8.8.8.8")));
  narrow.AllowedTargets.insert(narrow.AllowedTargets.begin(), Prefix("8.0.0.0/8"));
  narrow.AllowedTargets[0].NetworkBytes = base::NullableBytes({8, 8, 0, 0});
  EXPECT_FALSE(narrow.allowsResolvedAddress(Addr("8.8.8.8")));
  EXPECT_TRUE(narrow.allowsResolvedAddress(Addr("1.2.3.4")));
  narrow.NetworkPolicy = "other";
  EXPECT_FALSE(narrow.allowsResolvedAddress(Addr("1.2.3.4")));
  EXPECT_FALSE(publicEP.allowsResolvedAddress(IPAddress{}));
}

TEST(EndpointTest, FixedServiceAddressAndCodec) {
  EXPECT_FALSE(ValidateFixedServiceAddress("registry.example", 1));
  EXPECT_FALSE(ValidateFixedServiceAddress("2001:db8::1", 65535));
  EXPECT_ERROR(ValidateFixedServiceAddress("registry.example", 0), ErrFixedServiceAddress);
  EXPECT_ERROR(ValidateFixedServiceAddress("registry.example", 65536), ErrFixedServiceAddress);
  EXPECT_ERROR(ValidateFixedServiceAddress("Registry.example", 443), ErrFixedServiceAddress);
  EXPECT_ERROR(ValidateFixedServiceAddress("2001:DB8::1", 443), ErrFixedServiceAddress);

  // Absent and empty stay apart through the codec and through copies.
  FixedServiceEndpoint e = EndpointMaker(kPolicyCompany).Valid();
  FixedServiceEndpoint copy = cloneEndpoint(e);
  EXPECT_TRUE(copy == e);
  ASSERT_TRUE(copy.TLS && copy.TLS->CACertificatesDER);
  EXPECT_FALSE(copy.TLS->SPKISHA256.IsNull());
  EXPECT_TRUE(copy.NodeKeySHA256.IsNull());
  FixedServiceEndpoint decoded;
  ASSERT_FALSE(cspwire::UnmarshalExact(ASSERT_VALUE(cspwire::Marshal(e)), decoded));
  EXPECT_TRUE(decoded == e);
  // A null certificate list is refused by the profile rule.
  copy.TLS->CACertificatesDER.reset();
  EXPECT_ERROR(ValidateEndpointTLSProfile(*copy.TLS), ErrTLSProfile);
}

TEST(EndpointTest, CandidateDescriptor) {
  testkit::TrustFactory trust;
  RegistryCandidateDescriptor d;
  d.Domain = kCandidateDescriptorDomain;
  d.Version = 1;
  d.Audience = "registry.company";
  d.Realm = "company.realm";
  d.PublicKey = trust.PublicKey("registry-a");
  d.KeyID =
      base::ByteView(ASSERT_VALUE(cspidentity::RegistrySigningKeyID(d.Audience, d.PublicKey)));
  d.Endpoint = EndpointMaker(kPolicyCompany).Valid();
  auto encoded = ASSERT_VALUE(cspwire::Marshal(d));
  auto parsed = ParseRegistryCandidateDescriptor(encoded);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_TRUE(*parsed == d);

  RegistryCandidateDescriptor other = d;
  other.KeyID = base::ByteView(
      ASSERT_VALUE(cspidentity::RegistrySigningKeyID("registry.other", d.PublicKey)));
  EXPECT_RESULT_ERROR(ParseRegistryCandidateDescriptor(ASSERT_VALUE(cspwire::Marshal(other))),
                      ErrCandidateKey);
  other = d;
  other.Endpoint = EndpointMaker(kPolicyPublic).Valid();  // no carrier, no TLS
  EXPECT_RESULT_ERROR(ParseRegistryCandidateDescriptor(ASSERT_VALUE(cspwire::Marshal(other))),
                      ErrCandidate);
  EXPECT_RESULT_ERROR(ParseRegistryCandidateDescriptor(base::Bytes(6145, 0xA0)), ErrCandidate);
  EXPECT_RESULT_ERROR(ParseRegistryCandidateDescriptor({}), ErrCandidate);
  encoded.push_back(0);
  EXPECT_RESULT_ERROR(ParseRegistryCandidateDescriptor(encoded), ErrCandidate);
}

}  // namespace
}  // namespace cspconnectioninfo
