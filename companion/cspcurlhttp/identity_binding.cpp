#include "companion/cspcurlhttp/identity_binding.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

namespace cspcurlhttp {

bool IdentityMatchesBinding(const rawendpoint::Identity& identity, const cspcurl::Binding& binding,
                            base::WallTime now) {
  if (identity.Host.empty() || identity.SPKIPin.empty() || identity.ExpiresAt.IsZero() ||
      now.IsZero() || !(now < identity.ExpiresAt))
    return false;
  const auto& der = identity.Certificate.DER;
  if (der.empty() || identity.Certificate.PrivateKeyDER.empty()) return false;
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, long(der.size())),
                                                   X509_free);
  if (!cert || p != der.data() + der.size()) return false;
  if (X509_check_host(cert.get(), identity.Host.data(), identity.Host.size(), 0, nullptr) != 1)
    return false;
  std::tm notAfter{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &notAfter) != 1) return false;
  auto expiresMS = identity.ExpiresAt.UnixMillis();
  if (!expiresMS) return false;
  // Seconds compared; a negative expiry's fraction rounds towards the past.
  std::int64_t expires = *expiresMS / 1000 - (*expiresMS % 1000 < 0 ? 1 : 0);
  if (std::int64_t(timegm(&notAfter)) != expires) return false;
  auto pin = rawendpoint::SPKIPinOf(der);
  return pin && *pin == identity.SPKIPin && *pin == binding.SPKIPin;
}

}  // namespace cspcurlhttp
