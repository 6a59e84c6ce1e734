#include "companion/cmd/qs-companion/commandbase/startup_display_frames.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "companion/cspwire/json.h"
#include "companion/cspwire/json_writer.h"

namespace commandbase {

namespace {

struct stopFrame {
  std::string Format;
  std::uint64_t Stop = 0;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&stopFrame::Format>("format"),
                                cspwire::JSONMember<&stopFrame::Stop>("stop"));
  }
};

}  // namespace

base::Error WriteDisplayState(base::Writer& w, const Snapshot& snapshot,
                              std::string_view language) {
  if (!snapshot.Valid() || (language != "de" && language != "en")) return ErrStartupDisplayFrame;
  std::string frame;
  cspwire::JSONWriter json(frame);
  json.BeginObject();
  json.Key("format");
  json.String(kStartupDisplayFormat);
  json.Key("snapshot");
  json.BeginObject();
  json.Key("id");
  json.Uint(snapshot.ID);
  json.Key("phase");
  json.Uint(snapshot.phase);
  json.Key("visible");
  json.Bool(snapshot.Visible);
  json.EndObject();
  json.Key("language");
  json.String(language);
  json.EndObject();
  frame.push_back('\n');
  if (frame.size() > kStartupDisplayFrameLimit) return ErrStartupDisplayFrame;
  const base::IOResult r = w.Write(base::AsBytes(frame));
  if (r.n == static_cast<std::int64_t>(frame.size())) return {};
  return r.err ? r.err : base::ErrShortWrite;
}

base::Result<std::uint64_t> ReadDisplayStop(StopFrameReader& in) {
  // The line is moved to the front of the buffer, then filled up to the
  // first line feed or a full buffer.
  std::size_t scanned = 0;
  for (;;) {
    const std::uint8_t* first = in.buf_.data() + in.begin_;
    const std::size_t held = in.end_ - in.begin_;
    const void* lf = std::memchr(first + scanned, '\n', held - scanned);
    if (lf != nullptr) {
      const std::size_t length = static_cast<const std::uint8_t*>(lf) - first;
      const std::string line(reinterpret_cast<const char*>(first), length);
      in.begin_ += length + 1;
      static constexpr std::string_view kNames[] = {"format", "stop"};
      stopFrame frame;
      if (cspwire::RequireJSONObjectFields(line, kStartupDisplayFrameLimit, kNames) ||
          cspwire::DecodeJSONObject(line, kStartupDisplayFrameLimit, frame) ||
          frame.Format != kStartupDisplayFormat || frame.Stop == 0) {
        return base::Fail(ErrStartupDisplayFrame);
      }
      return frame.Stop;
    }
    scanned = held;
    if (held == in.buf_.size()) return base::Fail(ErrStartupDisplayFrame);
    if (in.begin_ > 0) {
      std::memmove(in.buf_.data(), first, held);
      in.begin_ = 0;
      in.end_ = held;
    }
    const base::IOResult r =
        in.r_.Read(base::MutableByteView(in.buf_.data() + in.end_, in.buf_.size() - in.end_));
    if (r.n > 0) {
      in.end_ += static_cast<std::size_t>(r.n);
      continue;
    }
    if (base::Is(r.err, base::ErrEOF) && held == 0) return base::Fail(base::ErrEOF);
    return base::Fail(ErrStartupDisplayFrame);
  }
}

}  // namespace commandbase
