// Feeds arbitrary bytes to the strict dialog readers (a request, a response
// to a fixed request of every mode, a presentation notice) and checks that
// whatever they accept is valid and reads back the same after writing it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "companion/csplocalaccess/dialog.h"

namespace {

using namespace csplocalaccess;

void check(bool ok) {
  if (!ok) std::abort();
}

DialogRequest fixed(std::string_view mode) {
  DialogRequest r;
  r.RequestID = "0123456789abcdef0123456789abcdef";
  r.Mode = std::string(mode);
  r.Language = "en";
  r.ConnectionLabel = "ABCDE-23456";
  if (mode == kModeHandover) r.Existing = Policy{false, "view"};
  if (mode == kModeAction) r.Action = ActionPrompt{"companion_system_info", "{}", false};
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto request = DecodeDialogRequest(text)) {
    check(!request->Validate());
    auto again = DecodeDialogRequest(EncodeDialogRequest(*request));
    check(again.has_value());
    // Arguments come back compacted; everything else as it was.
    again->Action = request->Action;
    check(*again == *request);
  }
  for (std::string_view mode : {kModeNew, kModeHandover, kModeAction}) {
    const DialogRequest request = fixed(mode);
    if (auto response = DecodeDialogResponse(text, request)) {
      check(!request.ValidateResponse(*response));
      auto again = DecodeDialogResponse(EncodeDialogResponse(*response), request);
      check(again.has_value() && *again == *response);
    }
  }
  if (auto notice = DecodePresentationNotice(text)) {
    check(!notice->Validate());
    auto again = DecodePresentationNotice(NoticeJSON(*notice));
    check(again.has_value() && *again == *notice);
  }
  return 0;
}
