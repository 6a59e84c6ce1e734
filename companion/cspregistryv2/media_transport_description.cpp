#include "companion/cspregistryv2/media_transport_description.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "base/ct.h"
#include "companion/turnaccess/descriptor.h"
#include "companion/turnaccess/permit.h"
#include "companion/turnaccess/transport_binding.h"

namespace cspregistryv2 {
namespace {

struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The whole DER as one certificate; null for anything else.
X509Ptr ParseWhole(base::ByteView der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, long(der.size())));
  if (!cert || p != der.data() + der.size()) return nullptr;
  return cert;
}

bool validTLSName(std::string_view name) {
  if (name.empty() || name.size() > kMaxMediaTLSNameBytes) return false;
  return name.find_first_of(std::string_view("\0\r\n\t /:@", 8)) == std::string_view::npos;
}

bool nodeByte(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return !first && (c == '-' || c == '.' || c == '_');
}

bool validRecommendedNode(std::string_view node) {
  if (node.size() > kMaxRecommendedNodeBytes) return false;
  for (std::size_t i = 0; i < node.size(); ++i)
    if (!nodeByte(node[i], i == 0)) return false;
  return true;
}

// Valid at `now`, for `name`, for server authentication (an absent extended
// key usage counts as none).
bool certificateServes(X509* cert, base::WallTime now, std::string_view name) {
  auto ms = now.UnixMillis();
  if (!ms) return false;
  std::time_t seconds = std::time_t(*ms / 1000 - (*ms % 1000 < 0 ? 1 : 0));
  // X509_cmp_time: -1 when the certificate's time is at or before `seconds`.
  if (X509_cmp_time(X509_get0_notBefore(cert), &seconds) != -1) return false;
  if (X509_cmp_time(X509_get0_notAfter(cert), &seconds) != 1) return false;
  if (X509_check_host(cert, name.data(), name.size(),
                      X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                      nullptr) != 1)
    return false;
  const std::uint32_t flags = X509_get_extension_flags(cert);
  return (flags & EXFLAG_XKUSAGE) != 0 && (flags & EXFLAG_INVALID) == 0 &&
         (X509_get_extended_key_usage(cert) & XKU_SSL_SERVER) != 0;
}

}  // namespace

base::Error MediaTransportDescription::ValidateAt(base::WallTime now) const {
  if (Domain != kMediaTransportDomain || ALPN != turnaccess::kMediaAccessALPN || now.IsZero() ||
      !validTLSName(TLSName) || Certificate.empty() ||
      Certificate.size() > kMaxMediaCertificateBytes)
    return turnaccess::ErrConfiguration;
  if (!validRecommendedNode(RecommendedNode)) return turnaccess::ErrConfiguration;
  X509Ptr cert = ParseWhole(Certificate.view());
  if (!cert || !certificateServes(cert.get(), now, TLSName)) return turnaccess::ErrConfiguration;
  return {};
}

base::Result<cspcarrier::TLSClientConfig> MediaTransportDescription::clientTLS(
    const cspcarrier::WallClockFunc& clock) const {
  if (!clock) return base::Fail(turnaccess::ErrConfiguration);
  if (base::Error err = ValidateAt(clock())) return base::Fail(err);
  cspcarrier::TLSClientConfig config;
  config.serverName = TLSName;
  config.verifyTime = clock;
  config.systemRoots = false;
  config.rootsDER = {base::ToBytes(Certificate.view())};
  config.alpn = ALPN;
  config.minVersion = TLS1_3_VERSION;
  config.maxVersion = TLS1_3_VERSION;
  config.connectionCheck = [certificate =
                                base::ToBytes(Certificate.view())](SSL* ssl) -> base::Error {
    const unsigned char* alpn = nullptr;
    unsigned alpnLength = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpnLength);
    STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl);
    X509* leaf = SSL_get0_peer_certificate(ssl);
    if (SSL_version(ssl) != TLS1_3_VERSION || alpn == nullptr ||
        std::string_view(reinterpret_cast<const char*>(alpn), alpnLength) !=
            turnaccess::kMediaAccessALPN ||
        leaf == nullptr || chain == nullptr || sk_X509_num(chain) < 1)
      return turnaccess::ErrAdmission;
    unsigned char* der = nullptr;
    const int n = i2d_X509(leaf, &der);
    const bool same =
        n > 0 && std::size_t(n) == certificate.size() &&
        base::crypto::ConstantTimeEqual(base::ByteView(der, std::size_t(n)), certificate);
    OPENSSL_free(der);
    return same ? base::Error() : turnaccess::ErrAdmission;
  };
  return config;
}

}  // namespace cspregistryv2
