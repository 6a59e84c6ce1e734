#include "companion/cspconnectioninfo/tls_profile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "testkit/error_assert.h"
#include "testkit/named_values.h"

namespace cspconnectioninfo {
namespace {

const std::string kDir = std::string(QS_SOURCE_ROOT) + "/companion/cspconnectioninfo/testdata/tls/";

base::NullableBytes Cert(const std::string& name) {
  std::ifstream in(kDir + name + ".der", std::ios::binary);
  base::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(bytes.empty()) << name;
  return base::NullableBytes(std::move(bytes));
}

base::Error Check(std::string_view mode, std::vector<base::NullableBytes> certs,
                  base::NullableBytes pin = base::NullableBytes::Empty(),
                  std::string_view serverName = "registry.example") {
  return ValidateEndpointTLSProfile(kTLSProfileDomain, mode, serverName, std::move(certs), pin);
}

TEST(TLSProfileTest, Rules) {
  const auto ca = Cert("ca_a"), other = Cert("ca_b");
  EXPECT_FALSE(Check("system", {}));
  EXPECT_FALSE(Check("system", {}, base::NullableBytes(base::Bytes(32, 9)), "192.0.2.1"));
  EXPECT_FALSE(Check("private_ca", {ca}));
  EXPECT_FALSE(Check("private_ca", {ca, other}));
  EXPECT_FALSE(Check("private_ca", {Cert("old_ca")}));

  struct Case {
    const char* name;
    base::Error got, want;
  };
  const Case cases[] = {
      {"system + 1", Check("system", {ca}), ErrSystemRoots},
      {"3 certificates", Check("private_ca", {ca, other, Cert("old_ca")}), ErrPrivateCA},
      {"none", Check("private_ca", {}), ErrPrivateCA},
      {"two 2100-byte CAs", Check("private_ca", {Cert("big_a"), Cert("big_b")}), ErrPrivateCASize},
      {"empty certificate", Check("private_ca", {base::NullableBytes::Empty()}), ErrPrivateCASize},
      {"duplicate", Check("private_ca", {ca, ca}), ErrDuplicatePrivateCA},
      {"zero pin", Check("system", {}, base::NullableBytes(base::Bytes(32, 0))), ErrTLSProfile},
      {"short pin", Check("system", {}, base::NullableBytes(base::Bytes(31, 1))), ErrTLSProfile},
      {"null pin", Check("system", {}, base::NullableBytes()), ErrTLSProfile},
      {"leaf", Check("private_ca", {Cert("leaf")}), ErrPrivateCA},
      {"no keyCertSign", Check("private_ca", {Cert("no_certsign")}), ErrPrivateCA},
      {"no key usage", Check("private_ca", {Cert("no_keyusage")}), ErrPrivateCA},
      {"keyCertSign without the CA flag", Check("private_ca", {Cert("not_ca")}), ErrPrivateCA},
      {"no basic constraints", Check("private_ca", {Cert("no_bcons")}), ErrPrivateCA},
      {"NotBefore equal to NotAfter", Check("private_ca", {Cert("same_times")}), ErrPrivateCA},
      {"unknown critical extension", Check("private_ca", {Cert("unknown_critical")}), ErrPrivateCA},
      {"server name", Check("system", {}, base::NullableBytes::Empty(), "Registry.example"),
       ErrTLSProfile},
      {"mode", Check("pinned", {}), ErrTLSMode},
      {"domain",
       ValidateEndpointTLSProfile("Telvora endpoint TLS profile v2", "system", "a.example",
                                  std::vector<base::NullableBytes>{}, base::NullableBytes::Empty()),
       ErrTLSProfile},
      {"null list",
       ValidateEndpointTLSProfile(kTLSProfileDomain, "system", "a.example", std::nullopt,
                                  base::NullableBytes::Empty()),
       ErrTLSProfile},
  };
  for (const Case& c : cases) EXPECT_ERROR(c.got, c.want) << c.name;
  // One 2100-byte CA alone fits.
  EXPECT_FALSE(Check("private_ca", {Cert("big_a")}));
}

TEST(TLSProfileTest, EveryByteConsumed) {
  base::NullableBytes ca = Cert("ca_a");
  base::Bytes longer(ca.begin(), ca.end());
  longer.push_back(0);
  EXPECT_ERROR(Check("private_ca", {base::NullableBytes(longer)}), ErrPrivateCA);
  base::Bytes shorter(ca.begin(), ca.end() - 1);
  EXPECT_ERROR(Check("private_ca", {base::NullableBytes(shorter)}), ErrPrivateCA);
  EXPECT_RESULT_ERROR(CertificateSPKISHA256(longer), ErrTLSProfile);
}

TEST(TLSProfileTest, ValidityBefore1970AndPins) {
  auto old = ParsePrivateCACertificate(Cert("old_ca"));
  ASSERT_TRUE(old) << old.error();
  EXPECT_EQ(old->NotBeforeMS, -315619200000);  // 1960-01-01T00:00:00Z
  EXPECT_EQ(old->NotAfterMS, 2840140800000);   // 2060-01-01T00:00:00Z

  auto pins = testkit::ReadNamedValues(kDir + "pins.txt");
  for (std::string name : {"ca_a", "ca_b", "leaf", "old_ca", "big_a", "unknown_critical"}) {
    auto pin = CertificateSPKISHA256(Cert(name));
    ASSERT_TRUE(pin) << name;
    EXPECT_EQ(base::ToHex(*pin), pins[name + "_spki"]) << name;
  }
}

}  // namespace
}  // namespace cspconnectioninfo
