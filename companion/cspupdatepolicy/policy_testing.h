// Test fixtures for update policies: bodies written as text and envelopes
// signed by openssl (pkeyutl -sign -rawin) with a trust factory key, so the
// signature input is checked against a signer we did not write.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/encoding.h"
#include "companion/cspupdatepolicy/policy.h"
#include "testkit/trust_factory.h"

namespace cspupdatepolicy::policy_testing {

inline constexpr std::string_view kKeyName = "update policy release";

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeAll(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// An Ed25519 key given to openssl as PKCS#8 PEM built from a 32-byte seed.
class OpenSSLSigner {
 public:
  OpenSSLSigner(std::string dir, base::ByteView seed) : dir_(std::move(dir)) {
    // PKCS#8 PrivateKeyInfo for Ed25519 (RFC 8410): fixed prefix, then the seed.
    base::Bytes der = *base::FromHex("302e020100300506032b657004220420");
    der.insert(der.end(), seed.begin(), seed.end());
    writeAll(dir_ + "/signer.pem", "-----BEGIN PRIVATE KEY-----\n" + base::EncodeBase64(der) +
                                       "\n-----END PRIVATE KEY-----\n");
  }

  // The 64-byte signature over `message`, or empty when openssl failed.
  std::string Sign(std::string_view message) {
    writeAll(dir_ + "/message.bin", message);
    const std::string cmd = "/usr/bin/openssl pkeyutl -sign -rawin -inkey " + dir_ +
                            "/signer.pem -in " + dir_ + "/message.bin -out " + dir_ +
                            "/signature.bin";
    if (std::system(cmd.c_str()) != 0) return {};
    return readAll(dir_ + "/signature.bin");
  }

  // The envelope of `body`, signed over the label and the body.
  std::string Envelope(std::string_view body) {
    const std::string signature = Sign(std::string(kSignatureLabel) + std::string(body));
    EXPECT_EQ(signature.size(), 64u);
    return EnvelopeWith(body, signature);
  }

  static std::string EnvelopeWith(std::string_view body, std::string_view signature) {
    return R"({"format":"quorvel-stack-update-policy-envelope-v1","body":")" +
           base::EncodeBase64url(base::AsBytes(body)) + R"(","signature":")" +
           base::EncodeBase64url(base::AsBytes(signature)) + R"("})";
  }

 private:
  std::string dir_;
};

// The companion's product entry: minimum 10, recommended 20.
inline std::string CompanionProduct(std::string_view url = "https://download.example/companion") {
  return R"({"product":"qs-companion","minimum_allowed_release":10,"recommended_release":20,"latest_url":")" +
         std::string(url) + R"("})";
}

inline std::string ProductText(std::string_view product) {
  return R"({"product":")" + std::string(product) +
         R"(","minimum_allowed_release":1,"recommended_release":1,"latest_url":"https://download.example/)" +
         std::string(product) + R"("})";
}

// A body of `revision` with the given product entries (comma-joined text).
inline std::string BodyText(std::uint64_t revision, std::string_view products,
                            std::string_view published = "2026-01-01T00:00:00Z",
                            std::string_view refresh = "2026-01-02T00:00:00Z") {
  return R"({"format":"quorvel-stack-update-policy-v1","revision":)" + std::to_string(revision) +
         R"(,"published_at":")" + std::string(published) + R"(","refresh_after":")" +
         std::string(refresh) + R"(","products":[)" + std::string(products) + "]}";
}

inline base::Bytes PublicKey() {
  testkit::TrustFactory factory;
  const base::ByteView key = factory.PublicKey(kKeyName);
  return base::Bytes(key.begin(), key.end());
}

inline base::Bytes OtherPublicKey() {
  testkit::TrustFactory factory;
  const base::ByteView key = factory.PublicKey("another release key");
  return base::Bytes(key.begin(), key.end());
}

inline base::Bytes Seed() { return testkit::TrustFactory::SeedFor(kKeyName); }

}  // namespace cspupdatepolicy::policy_testing
