// The native capability categories a product run's callers are given.
#pragma once

#include <string>
#include <vector>

namespace producthost {

// The nine native capability categories of every attempt and of direct LAN.
const std::vector<std::string>& productNativeCategories();

}  // namespace producthost
