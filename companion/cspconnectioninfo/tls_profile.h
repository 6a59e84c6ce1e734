// The TLS profile of an endpoint: which roots the carrier trusts ("system":
// the platform's; "private_ca": only the one or two listed CA certificates),
// the server name it presents and verifies, and an optional SHA-256 pin of the
// server certificate's SubjectPublicKeyInfo.
//
// Private CA certificates are parsed with OpenSSL: the whole DER must be one
// certificate, a CA by its basic constraints, allowed to sign certificates, with
// no critical extension OpenSSL does not handle, and NotBefore before NotAfter.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspwire/cbor.h"

namespace cspconnectioninfo {

inline constexpr std::string_view kTLSProfileDomain = "Telvora endpoint TLS profile v1";
inline constexpr std::string_view kTLSModeSystem = "system";
inline constexpr std::string_view kTLSModePrivateCA = "private_ca";
inline constexpr std::size_t kMaxPrivateCABytes = 4096;  // all certificates together

inline const base::FixedError ErrTLSProfile{"endpoint TLS profile rejected"};
inline const base::FixedError ErrSystemRoots{"system TLS profile cannot add roots"};
inline const base::FixedError ErrPrivateCA{"endpoint private CA rejected"};
inline const base::FixedError ErrPrivateCASize{"endpoint private CA size rejected"};
inline const base::FixedError ErrDuplicatePrivateCA{"duplicate endpoint private CA rejected"};
inline const base::FixedError ErrTLSMode{"endpoint TLS mode rejected"};

struct EndpointTLSProfile {
  std::string Domain;      // kTLSProfileDomain
  std::string Mode;        // kTLSModeSystem or kTLSModePrivateCA
  std::string ServerName;  // DNS A-label name or IP literal
  // Always present (null is refused): empty for "system", 1 or 2 for "private_ca".
  std::optional<std::vector<base::NullableBytes>> CACertificatesDER;
  base::NullableBytes SPKISHA256;  // present; empty (no pin) or 32 bytes, not all zero

  static constexpr auto CborFields() {
    using cspwire::Field;
    using P = EndpointTLSProfile;
    return cspwire::CborRecord(Field<&P::Domain>(1), Field<&P::Mode>(2), Field<&P::ServerName>(3),
                               Field<&P::CACertificatesDER>(4), Field<&P::SPKISHA256>(5));
  }
  friend bool operator==(const EndpointTLSProfile&, const EndpointTLSProfile&) = default;
};

// The profile rules, in order: domain, server name, both lists present and the
// pin's form (ErrTLSProfile); then per mode ErrSystemRoots, or ErrPrivateCA
// (count, or a certificate that is not an acceptable CA), ErrPrivateCASize
// (an empty certificate or more than 4096 bytes so far), ErrDuplicatePrivateCA;
// any other mode ErrTLSMode.
base::Error ValidateEndpointTLSProfile(
    std::string_view domain, std::string_view mode, std::string_view serverName,
    const std::optional<std::vector<base::NullableBytes>>& caCertificatesDER,
    const base::NullableBytes& spkiSHA256);
inline base::Error ValidateEndpointTLSProfile(const EndpointTLSProfile& p) {
  return ValidateEndpointTLSProfile(p.Domain, p.Mode, p.ServerName, p.CACertificatesDER,
                                    p.SPKISHA256);
}

// What a private CA certificate says about its validity, in signed Unix
// milliseconds (times before 1970 are negative).
struct CACertificateValidity {
  std::int64_t NotBeforeMS = 0;
  std::int64_t NotAfterMS = 0;
};

// Parses one DER certificate that must be an acceptable private CA (see the
// header comment). The answers for the last 16 certificates accepted are
// kept, so checking the same bytes again parses nothing. Thread-safe.
// Errors: ErrPrivateCA.
base::Result<CACertificateValidity> ParsePrivateCACertificate(base::ByteView der);

// SHA-256 of the DER SubjectPublicKeyInfo of a DER certificate, the value a
// pin holds. Errors: ErrTLSProfile when the bytes are not one certificate.
base::Result<std::array<std::uint8_t, 32>> CertificateSPKISHA256(base::ByteView der);

}  // namespace cspconnectioninfo
