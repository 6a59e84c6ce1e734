// The result codes a capture run reports, in the form the stream sender reads
// ("native capture error 0x%08lx"): the few Windows HRESULT values this
// program's failures map onto.
#pragma once

#include <cstdint>

namespace nativecapture {

using HResult = std::uint32_t;

inline constexpr HResult kOK = 0;
inline constexpr HResult kEFail = 0x80004005;        // E_FAIL
inline constexpr HResult kEInvalidArg = 0x80070057;  // E_INVALIDARG
inline constexpr HResult kWaitTimeout = 0x887a0027;  // DXGI_ERROR_WAIT_TIMEOUT
inline constexpr HResult kAccessLost =
    0x887a0026;  // DXGI_ERROR_ACCESS_LOST: the X connection ended

// A failure is any value with the top bit set.
constexpr bool Failed(HResult result) { return (result & 0x80000000u) != 0; }

}  // namespace nativecapture
