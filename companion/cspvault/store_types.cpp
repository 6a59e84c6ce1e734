#include "companion/cspvault/store_types.h"

#include <ostream>

namespace cspvault {

void PrintTo(const Put& put, std::ostream* os) {
  *os << "cspvault::Put " << put.Purpose.text() << " v" << put.SchemaVersion << " ("
      << put.Plaintext.size() << " bytes) [redacted]";
}

void PrintTo(const LoadedRecord& record, std::ostream* os) {
  *os << "cspvault::LoadedRecord " << record.AAD.Purpose.text() << " (" << record.Plaintext.size()
      << " bytes) [redacted]";
}

}  // namespace cspvault
