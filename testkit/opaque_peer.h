// The OPAQUE client we did not write (@serenity-kit/opaque in tools/opaque-peer),
// one step per run: `node peer.mjs <step> key=value ...`. Messages travel as
// lower-case hex, client states as the library's strings; "ksf" names the
// peer's Argon2id ("iterations,memory,parallelism", a small one by default).
// Guard the test with TESTKIT_REQUIRE_NPM_PEER("opaque-peer", "@serenity-kit/opaque").
#pragma once

#include <map>
#include <string>

namespace testkit {

// Runs `step` of the peer in `toolDir` (the absolute path of tools/opaque-peer):
// its "key value" lines, with "status" set to its exit status ("0" on success;
// a failed step prints "error").
std::map<std::string, std::string> OpaquePeerStep(const std::string& toolDir,
                                                  const std::string& step,
                                                  const std::map<std::string, std::string>& args);

}  // namespace testkit
