#include "companion/rawendpoint/identity.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

#include "base/encoding.h"
#include "base/hash.h"

namespace rawendpoint {
namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

const base::Error ErrCertificate = base::Error::Fixed("raw endpoint certificate creation failed");

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

Identity Identity::Clone() const {
  Identity out;
  out.Certificate.DER = Certificate.DER;
  out.Certificate.PrivateKeyDER = Certificate.PrivateKeyDER.Clone();
  out.Host = Host;
  out.SPKIPin = SPKIPin;
  out.ExpiresAt = ExpiresAt;
  return out;
}

std::string NormaliseHost(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string out(host);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c); });
  return out;
}

base::Result<std::string> SPKIPinOf(base::ByteView certificateDER) {
  const unsigned char* p = certificateDER.data();
  Owned<X509> cert(d2i_X509(nullptr, &p, long(certificateDER.size())));
  if (!cert || p != certificateDER.data() + certificateDER.size())
    return base::Fail(ErrCertificate);
  unsigned char* spki = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &spki);
  if (n <= 0) return base::Fail(ErrCertificate);
  base::crypto::Digest32 digest = base::crypto::Sha256(base::ByteView(spki, std::size_t(n)));
  OPENSSL_free(spki);
  return "sha256//" + base::EncodeBase64(digest);
}

base::Result<Identity> NewIdentity(std::string_view rawHost, base::WallTime expiry,
                                   const base::WallClock& clock) {
  std::string host = NormaliseHost(rawHost);
  base::WallTime now = clock.Now();
  auto latest = now.Add(std::chrono::hours(24));
  auto notBefore = now.Add(-std::chrono::seconds(60));
  auto expiryMS = expiry.UnixMillis();
  if (host.empty() || host.find_first_of(" /\\:") != std::string::npos || !latest || !notBefore ||
      !expiryMS || !(expiry > now) || expiry > *latest)
    return base::Fail(ErrIdentityBound);

  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  Owned<X509> cert(X509_new());
  Owned<BIGNUM> serial(BN_new());
  if (!key || !cert || !serial ||
      BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1)
    return base::Fail(ErrCertificate);
  X509_NAME* name = X509_get_subject_name(cert.get());
  bool ok =
      X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
      // As a UTF8String set directly: the string table would cap the
      // common name at 64 bytes, shorter than a DNS name may be.
      X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1,
                                 0) == 1 &&
      X509_set_issuer_name(cert.get(), name) == 1 &&
      ASN1_TIME_set(X509_getm_notBefore(cert.get()), time_t(*notBefore->UnixMillis() / 1000)) &&
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), time_t(*expiryMS / 1000)) &&
      X509_set_pubkey(cert.get(), key.get()) == 1 &&
      AddExtension(cert.get(), NID_subject_alt_name, ("DNS:" + host).c_str()) &&
      AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature") &&
      AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
      AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
      X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return base::Fail(ErrCertificate);

  Identity out;
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return base::Fail(ErrCertificate);
  out.Certificate.DER.assign(der, der + n);
  OPENSSL_free(der);
  unsigned char* keyDER = nullptr;
  n = i2d_PrivateKey(key.get(), &keyDER);
  if (n <= 0) return base::Fail(ErrCertificate);
  out.Certificate.PrivateKeyDER = base::SecretBytes(base::ByteView(keyDER, std::size_t(n)));
  OPENSSL_clear_free(keyDER, std::size_t(n));
  auto pin = SPKIPinOf(out.Certificate.DER);
  if (!pin) return base::Fail(pin.error());
  out.SPKIPin = *pin;
  out.Host = host;
  out.ExpiresAt = base::WallTime::FromUnixMillis(*expiryMS / 1000 * 1000);
  return out;
}

}  // namespace rawendpoint
