#include "companion/cspopaque/profile.h"

#include "companion/cspwire/text.h"

namespace cspopaque {

bool validRealm(std::string_view realm) { return cspwire::validText(realm, 1, 128); }

}  // namespace cspopaque
