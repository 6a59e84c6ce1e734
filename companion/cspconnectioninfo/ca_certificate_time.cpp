#include "companion/cspconnectioninfo/ca_certificate_time.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <ctime>
#include <limits>
#include <memory>

namespace cspconnectioninfo {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

}  // namespace

bool caCertificateCovers(base::ByteView der, std::uint64_t nowMS, std::uint64_t untilS) {
  constexpr auto kMaxTime = std::uint64_t(std::numeric_limits<std::time_t>::max());
  if (der.empty() || der.size() > 65536 || nowMS / 1000 > kMaxTime || untilS > kMaxTime)
    return false;
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, long(der.size())));
  if (!cert || p != der.data() + der.size()) return false;
  const ASN1_TIME* notBefore = X509_get0_notBefore(cert.get());
  const ASN1_TIME* notAfter = X509_get0_notAfter(cert.get());
  if (notBefore == nullptr || notAfter == nullptr || ASN1_TIME_check(notBefore) != 1 ||
      ASN1_TIME_check(notAfter) != 1)
    return false;
  // ASN1_TIME_cmp_time_t: -1 when the certificate time is earlier, 0 equal, 1
  // later, -2 when it cannot compare.
  const std::time_t nowS = std::time_t(nowMS / 1000);
  const int started = ASN1_TIME_cmp_time_t(notBefore, nowS);
  const int ends = ASN1_TIME_cmp_time_t(notAfter, nowS);
  const int outlasts = ASN1_TIME_cmp_time_t(notAfter, std::time_t(untilS));
  return (started == -1 || started == 0) && ends == 1 && (outlasts == 0 || outlasts == 1);
}

namespace {

std::optional<std::int64_t> UnixMillis(const ASN1_TIME* t) {
  struct tm tm{};
  if (t == nullptr || ASN1_TIME_check(t) != 1 || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  const std::int64_t seconds = std::int64_t(timegm(&tm));
  if (seconds > std::numeric_limits<std::int64_t>::max() / 1000 ||
      seconds < std::numeric_limits<std::int64_t>::min() / 1000)
    return std::nullopt;
  return seconds * 1000;
}

}  // namespace

std::optional<CACertificateWindowMS> caCertificateWindowMS(base::ByteView der) {
  if (der.empty() || der.size() > 65536) return std::nullopt;
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, long(der.size())));
  if (!cert || p != der.data() + der.size()) return std::nullopt;
  const auto notBefore = UnixMillis(X509_get0_notBefore(cert.get()));
  const auto notAfter = UnixMillis(X509_get0_notAfter(cert.get()));
  if (!notBefore || !notAfter) return std::nullopt;
  return CACertificateWindowMS{*notBefore, *notAfter};
}

}  // namespace cspconnectioninfo
