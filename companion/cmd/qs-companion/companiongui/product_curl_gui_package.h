// The parts of the developer page's pinned-curl session that the running
// companion's package answers: its maintenance time, the consent builders
// and the curl host over the package's curl ports.
#pragma once

namespace csplocalpackage {
class LocalPackage;
}  // namespace csplocalpackage

namespace companiongui {

struct productCurlSessionPorts;

// Sets `ports`' maintenance time, consent builders and host start over
// `package`, which outlives the session.
void setPackageCurlPorts(csplocalpackage::LocalPackage& package, productCurlSessionPorts& ports);

}  // namespace companiongui
