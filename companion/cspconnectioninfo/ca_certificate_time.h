// Whether a private CA certificate of an endpoint covers a span of time, and
// its validity window, read by OpenSSL from the certificate's own fields.
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.h"

namespace cspconnectioninfo {

// True when `der` is one X.509 certificate, its NotBefore is not after nowMS,
// nowMS lies before its NotAfter, and its NotAfter is not before untilS (Unix
// seconds). Certificate times are whole seconds, so the comparisons are made
// in seconds, which is exact for the millisecond `nowMS`.
bool caCertificateCovers(base::ByteView der, std::uint64_t nowMS, std::uint64_t untilS);

}  // namespace cspconnectioninfo

namespace cspconnectioninfo {

// A certificate's validity in Unix milliseconds (either may lie before the
// epoch); nullopt when `der` is not exactly one X.509 certificate with
// readable times.
struct CACertificateWindowMS {
  std::int64_t NotBeforeMS = 0;
  std::int64_t NotAfterMS = 0;
};
std::optional<CACertificateWindowMS> caCertificateWindowMS(base::ByteView der);

}  // namespace cspconnectioninfo
