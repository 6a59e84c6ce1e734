#include <algorithm>

#include "companion/accountnative/protected_store.h"

namespace accountnative {

bool ValidRecordName(std::string_view name) {
  if (name == kInstallationRecordName) return true;
  if (!name.starts_with(kAccountRecordPrefix)) return false;
  std::string_view digits = name.substr(kAccountRecordPrefix.size());
  return digits.size() == 64 && std::all_of(digits.begin(), digits.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace accountnative
