#include "companion/cspwire/envelope.h"

namespace cspwire {

base::Bytes signedBytes(base::ByteView label, base::ByteView body) {
  return base::Concat({label, body});
}

}  // namespace cspwire
