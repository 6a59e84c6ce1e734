// The build identity: five texts fixed when the program is built.
//
//   version        "0.1.0-development"
//   source commit  the source revision the program was built from (git HEAD
//                  when it was built; 40 "0" when the tree was no git checkout)
//   artifact set   the SHA-256 (64 lower-case hexadecimal digits) of the
//                  packaged runtime manifest this build ships with: the value
//                  manifest verification and the instance lease compare
//                  against. A product build names it
//                  (QS_PRODUCT_NATIVE_MANIFEST_SHA256); a test build without
//                  one compiles in the digest of the test runtime package it
//                  made (build/test-runtime/); otherwise empty, and every
//                  leased start and every verification is refused
//   channel        "debug"
//   origin status  "development_unverified"
#pragma once

#include <ostream>
#include <string_view>

namespace commandbase {

struct BuildIdentity {
  std::string_view version;
  std::string_view sourceCommit;
  std::string_view artifactSet;
  std::string_view channel;
  std::string_view originStatus;
};

const BuildIdentity& buildIdentity();

// "Build:", "Source SHA:", "Artifact set:", "Channel:", "Origin status:",
// each followed by a blank, its value and a line feed.
void printBuildIdentity(std::ostream& out);

}  // namespace commandbase
