// How long a customer admission limit lasts (the session's first and each
// renewed one).
#pragma once

#include <chrono>

namespace companiongui {

inline constexpr auto kCustomerAdmissionLimit = std::chrono::seconds(3600);

}  // namespace companiongui
