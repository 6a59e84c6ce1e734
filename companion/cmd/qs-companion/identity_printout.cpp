#include "companion/cmd/qs-companion/identity_printout.h"

#include "companion/cmd/qs-companion/commandbase/build_identity.h"

namespace qscompanion {

void printIdentity(std::ostream& out, const cspidentity::Binding& identity) {
  out << "Companion ID: " << identity.PublicID.String() << "\n"
      << "Name: " << identity.DisplayName << "\n"
      << "Realm: " << identity.Realm.text() << "\n"
      << "Fingerprint: " << identity.FingerprintText() << "\n";
  commandbase::printBuildIdentity(out);
}

}  // namespace qscompanion
