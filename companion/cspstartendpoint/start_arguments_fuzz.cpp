// Feeds arbitrary bytes to the start endpoint's argument readers and its
// claim test, and checks what they accept: complete options with sorted
// capabilities and no "automatic" platform; an internal reference with a wait
// of 0 to 30000 ms; a claimed operation call whose reference begins
// "cstart_".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "companion/cspstartendpoint/endpoint.h"
#include "fuzz/support/seeds.h"

namespace {

namespace se = cspstartendpoint;

bool Options(std::string_view text) {
  std::string message;
  return bool(se::parseStartOptions(text, message));
}

bool Wait(std::string_view text) {
  std::string message;
  return bool(se::parseOperationArguments(text, true, message));
}

// Start options and wait arguments at the argument bound and one byte past
// it, and waits at the longest wait and one past; each seed is checked to be
// what its name says.
void WriteSeeds(fuzzsupport::Seeds& seeds) {
  const std::string options =
      R"({"platform":"linux","console_start":true,"ocr_layout_detection":false,)"
      R"("artifact_source":"lan","return_profile":"direct_lan","target_network":"office",)"
      R"("internet_sharing":false,"authorization_mode":"bounded",)"
      R"("capabilities":["fs.read","exec.run"],"lifetime_seconds":3600,)"
      R"("keep_mobile_connected":true})";
  const std::string wait = R"({"operation_ref":"cstart_BwcHBwcHBwcHBwcHBwcHBw","wait_ms":30000})";
  const std::string pastWait =
      R"({"operation_ref":"cstart_BwcHBwcHBwcHBwcHBwcHBw","wait_ms":30001})";
  const struct {
    const char* name;
    std::string text;
    bool (*accepts)(std::string_view);
    bool accepted;
  } rows[] = {
      {"options-at-bound", fuzzsupport::SpacedTo(options, se::kMaxArgumentBytes), Options, true},
      {"options-past-bound", fuzzsupport::SpacedTo(options, se::kMaxArgumentBytes + 1), Options,
       false},
      {"wait-at-bound", fuzzsupport::SpacedTo(wait, se::kMaxArgumentBytes), Wait, true},
      {"wait-past-bound", fuzzsupport::SpacedTo(wait, se::kMaxArgumentBytes + 1), Wait, false},
      {"wait-past-longest", pastWait, Wait, false},
  };
  for (const auto& row : rows) {
    if (row.accepts(row.text) != row.accepted) {
      std::fprintf(stderr, "seed %s is not what its name says\n", row.name);
      std::abort();
    }
    seeds.Add(row.name, base::AsBytes(row.text));
  }
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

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
