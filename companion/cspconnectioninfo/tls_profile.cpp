#include "companion/cspconnectioninfo/tls_profile.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspconnectioninfo/endpoint.h"

namespace cspconnectioninfo {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// One certificate that uses every byte of `der`.
X509Ptr ParseWhole(base::ByteView der) {
  if (der.empty() || der.size() > 65536) return nullptr;
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, long(der.size())));
  if (!cert || p != der.data() + der.size()) return nullptr;
  return cert;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian; negative before).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + std::int64_t(doe) - 719468;
}

bool TimeToMS(const ASN1_TIME* t, std::int64_t& ms) {
  if (t == nullptr || ASN1_TIME_check(t) != 1) return false;
  struct tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return false;
  const std::int64_t days =
      DaysFromCivil(std::int64_t(tm.tm_year) + 1900, unsigned(tm.tm_mon + 1), unsigned(tm.tm_mday));
  ms = ((days * 24 + tm.tm_hour) * 60 + tm.tm_min) * 60000 + std::int64_t(tm.tm_sec) * 1000;
  return true;
}

// Certificates already accepted, with what they said: every dial checks its
// endpoint's profile again, and the answer for the same bytes never changes.
class AcceptedCAs {
 public:
  std::optional<CACertificateValidity> Find(base::ByteView der) {
    std::lock_guard g(mu_);
    for (const Entry& e : entries_)
      if (std::equal(e.der.begin(), e.der.end(), der.begin(), der.end())) return e.validity;
    return std::nullopt;
  }
  void Keep(base::ByteView der, CACertificateValidity validity) {
    std::lock_guard g(mu_);
    if (entries_.size() >= kKept) entries_.erase(entries_.begin());
    entries_.push_back({base::ToBytes(der), validity});
  }

 private:
  static constexpr std::size_t kKept = 16;
  struct Entry {
    base::Bytes der;
    CACertificateValidity validity;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;  // oldest first
};

AcceptedCAs& Accepted() {
  static AcceptedCAs* accepted = new AcceptedCAs();
  return *accepted;
}

base::Result<CACertificateValidity> CheckPrivateCACertificate(base::ByteView der) {
  X509Ptr cert = ParseWhole(der);
  if (!cert) return base::Fail(ErrPrivateCA);
  const std::uint32_t flags = X509_get_extension_flags(cert.get());
  // EXFLAG_INVALID covers malformed extensions (basic constraints among them);
  // EXFLAG_CRITICAL a critical extension OpenSSL does not handle.
  if ((flags & (EXFLAG_INVALID | EXFLAG_CRITICAL)) != 0 || (flags & EXFLAG_BCONS) == 0 ||
      (flags & EXFLAG_CA) == 0 || (flags & EXFLAG_KUSAGE) == 0 ||
      (X509_get_key_usage(cert.get()) & KU_KEY_CERT_SIGN) == 0)
    return base::Fail(ErrPrivateCA);
  CACertificateValidity v;
  if (!TimeToMS(X509_get0_notBefore(cert.get()), v.NotBeforeMS) ||
      !TimeToMS(X509_get0_notAfter(cert.get()), v.NotAfterMS) || v.NotBeforeMS >= v.NotAfterMS)
    return base::Fail(ErrPrivateCA);
  return v;
}

}  // namespace

base::Result<CACertificateValidity> ParsePrivateCACertificate(base::ByteView der) {
  if (auto known = Accepted().Find(der)) return *known;
  auto checked = CheckPrivateCACertificate(der);
  if (checked) Accepted().Keep(der, *checked);
  return checked;
}

base::Result<std::array<std::uint8_t, 32>> CertificateSPKISHA256(base::ByteView der) {
  X509Ptr cert = ParseWhole(der);
  if (!cert) return base::Fail(ErrTLSProfile);
  unsigned char* spki = nullptr;
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &spki);
  if (length <= 0) return base::Fail(ErrTLSProfile);
  auto digest = base::crypto::Sha256(base::ByteView(spki, std::size_t(length)));
  OPENSSL_free(spki);
  return digest;
}

base::Error ValidateEndpointTLSProfile(
    std::string_view domain, std::string_view mode, std::string_view serverName,
    const std::optional<std::vector<base::NullableBytes>>& certificates,
    const base::NullableBytes& pin) {
  if (domain != kTLSProfileDomain || !(validDNSALabel(serverName) || validIPLiteral(serverName)) ||
      !certificates.has_value() || pin.IsNull() ||
      !(pin.empty() || (pin.size() == 32 && !base::crypto::IsAllZero(pin))))
    return ErrTLSProfile;
  if (mode == kTLSModeSystem) {
    if (!certificates->empty()) return ErrSystemRoots;
    return {};
  }
  if (mode != kTLSModePrivateCA) return ErrTLSMode;
  if (certificates->empty() || certificates->size() > 2) return ErrPrivateCA;
  std::size_t total = 0;
  for (std::size_t i = 0; i < certificates->size(); ++i) {
    const base::NullableBytes& der = (*certificates)[i];
    total += der.size();
    if (der.empty() || total > kMaxPrivateCABytes) return ErrPrivateCASize;
    if (!ParsePrivateCACertificate(der)) return ErrPrivateCA;
    for (std::size_t j = 0; j < i; ++j)
      if ((*certificates)[j] == der) return ErrDuplicatePrivateCA;
  }
  return {};
}

}  // namespace cspconnectioninfo
