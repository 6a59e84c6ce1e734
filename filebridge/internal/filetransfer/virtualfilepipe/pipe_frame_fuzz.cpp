// The helper's side of the pipe: arbitrary bytes read as frames until the
// stream fails or ends, every kindRead payload decoded. Properties:
//   - a frame read back is exactly its declared length, never above the cap;
//   - a frame written again reads back as the same kind and payload;
//   - a decoded read request asks for at most one chunk.
#include <cstddef>
#include <cstdint>

#include "filebridge/internal/filetransfer/virtualfilepipe/frame.h"
#include "fuzz/support/input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzzsupport::Require;
  base::MemoryReader r(base::ByteView(data, size));
  for (;;) {
    auto frame = virtualfilepipe::Read(r);
    if (!frame) break;
    Require(frame->Payload.size() <= virtualfilepipe::kMaxPayload, "payload past the cap");
    base::MemoryWriter w;
    Require(!virtualfilepipe::Write(w, frame->Type, frame->Payload), "frame not written again");
    base::MemoryReader again(w.bytes());
    auto back = virtualfilepipe::Read(again);
    Require(back && back->Type == frame->Type && back->Payload == frame->Payload,
            "frame does not read back");
    if (frame->Type == virtualfilepipe::kindRead) {
      if (auto request = virtualfilepipe::DecodeRead(frame->Payload))
        Require(request->Count <= virtualfilepipe::kMaxChunk, "read above one chunk");
    }
  }
  return 0;
}
