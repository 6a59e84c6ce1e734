#include "companion/cmd/qs-companion/commandbase/build_identity.h"

// Generated at every build (QS_COMPANION_SOURCE_COMMIT) and, in a test build,
// when the test runtime package is made (QS_COMPANION_ARTIFACT_SET).
#include "qscompanion_artifact_set.h"
#include "qscompanion_source_commit.h"

namespace commandbase {

const BuildIdentity& buildIdentity() {
  static const BuildIdentity identity{"0.1.0-development", QS_COMPANION_SOURCE_COMMIT,
                                      QS_COMPANION_ARTIFACT_SET, "debug", "development_unverified"};
  return identity;
}

void printBuildIdentity(std::ostream& out) {
  const BuildIdentity& b = buildIdentity();
  out << "Build: " << b.version << "\n"
      << "Source SHA: " << b.sourceCommit << "\n"
      << "Artifact set: " << b.artifactSet << "\n"
      << "Channel: " << b.channel << "\n"
      << "Origin status: " << b.originStatus << "\n";
}

}  // namespace commandbase
