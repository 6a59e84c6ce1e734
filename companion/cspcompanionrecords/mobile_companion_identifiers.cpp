#include "companion/cspcompanionrecords/mobile_companion_identifiers.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/encoding.h"

namespace cspcompanionrecords {

namespace {

bool letterOrDigit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool validMobileIdentifier(std::string_view id) {
  if (id.empty() || id.size() > 128 || !letterOrDigit(id.front())) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return letterOrDigit(c) || c == '.' || c == '_' || c == ':' || c == '-';
  });
}

std::string mobileControlEpochText(const MobileControlEpoch& epoch) {
  return base::EncodeBase64url(base::ByteView(epoch.data(), epoch.size()));
}

}  // namespace cspcompanionrecords
