// Whether a private CA certificate of an endpoint covers a span of time, read
// by OpenSSL from the certificate's own validity fields.
#pragma once

#include <cstdint>

#include "base/bytes.h"

namespace cspconnectioninfo {

// True when `der` is one X.509 certificate, its NotBefore is not after nowMS,
// nowMS lies before its NotAfter, and its NotAfter is not before untilS (Unix
// seconds). Certificate times are whole seconds, so the comparisons are made
// in seconds, which is exact for the millisecond `nowMS`.
bool caCertificateCovers(base::ByteView der, std::uint64_t nowMS, std::uint64_t untilS);

}  // namespace cspconnectioninfo
