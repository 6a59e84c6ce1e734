#include "companion/cspapplication/identifiers.h"

namespace cspapplication {

bool validIdentifier(std::string_view text, std::size_t minimum, std::size_t maximum) {
  if (text.size() < minimum || text.size() > maximum) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool validIdempotencyKey(std::string_view key) {
  return key.empty() || validIdentifier(key, 16, 128);
}

base::Error Rejected(const base::Error& fixed, const base::Error& cause) {
  if (!cause) return fixed;
  return base::Error::Hiding(fixed.Message(), base::Join({fixed, cause}));
}

}  // namespace cspapplication
