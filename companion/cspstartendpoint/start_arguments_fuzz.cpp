// Feeds arbitrary bytes to the start endpoint's argument readers and its
// claim test, and checks what they accept: complete options with sorted
// capabilities and no "automatic" platform; an internal reference with a wait
// of 0 to 30000 ms; a claimed operation call whose reference begins
// "cstart_".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "companion/cspstartendpoint/endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string message;
  if (auto o = cspstartendpoint::parseStartOptions(in, message)) {
    if (o->TargetOS.empty() || o->TargetOS == "automatic" || o->ArtifactSource.empty() ||
        o->ReturnProfile.empty() || o->AuthorizationMode.empty() || !o->Capabilities ||
        o->Capabilities->empty() ||
        !std::is_sorted(o->Capabilities->begin(), o->Capabilities->end())) {
      std::abort();
    }
  } else if (message.empty()) {
    std::abort();
  }
  for (bool wait : {false, true}) {
    message.clear();
    if (auto p = cspstartendpoint::parseOperationArguments(in, wait, message)) {
      if (!p->Ref.starts_with("op_") || p->WaitMS < 0 || p->WaitMS > 30000 ||
          (!wait && p->WaitMS != 0)) {
        std::abort();
      }
      if (!cspstartendpoint::Endpoint::ClaimsOperation(
              wait ? cspstartendpoint::kOperationWait : cspstartendpoint::kOperationStatus, in)) {
        std::abort();  // whatever reads as a "cstart_" reference is claimed
      }
    } else if (message.empty()) {
      std::abort();
    }
  }
  (void)cspstartendpoint::Endpoint::ClaimsOperation(cspstartendpoint::kOperationCancel, in);
  return 0;
}
