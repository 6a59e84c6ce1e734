// For tests only: a strict reader of the capture program's Y4M stream and an
// in-memory output.
//
//   auto stream = nativecapture::testing::ParseY4M(bytes);
//   ASSERT_TRUE(stream) << stream.error();
//   stream->frames.back().ptsUs, .damage, .Y(), .U(), .V()
//
// The reader accepts exactly what the stream's rules allow: the header
// "YUV4MPEG2 W<w> H<h> F60:1 Ip A0:0 C420", then frames, each a line
// "FRAME XQS_PTS_US=<decimal>" with an optional " XQS_DAMAGE=" tag of one to
// eight "l,t,w,h" rectangles separated by ";", then exactly w x h x 3 / 2 bytes.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nativecapture/y4m_output.h"

namespace nativecapture::testing {

struct Y4MFrame {
  std::int64_t ptsUs = 0;
  std::string damage;                              // the tag's text, empty without one
  std::vector<std::array<std::int64_t, 4>> rects;  // the tag's left, top, width, height
  std::vector<std::uint8_t> picture;               // Y, then U, then V
  int width = 0, height = 0;

  std::span<const std::uint8_t> Y() const {
    return std::span(picture).first(static_cast<std::size_t>(width) * height);
  }
  std::span<const std::uint8_t> U() const {
    return std::span(picture).subspan(static_cast<std::size_t>(width) * height,
                                      static_cast<std::size_t>(width / 2) * (height / 2));
  }
  std::span<const std::uint8_t> V() const {
    return std::span(picture).subspan(static_cast<std::size_t>(width) * height +
                                      static_cast<std::size_t>(width / 2) * (height / 2));
  }
};

struct Y4MStream {
  int width = 0, height = 0;
  std::vector<Y4MFrame> frames;
};

namespace detail {

inline bool Number(std::string_view text, std::int64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

inline bool Consume(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// Digits up to (not including) `stop`, or to the end when `stop` is absent.
inline bool NumberUntil(std::string_view& text, char stop, std::int64_t& out) {
  const std::size_t at = text.find(stop);
  if (!Number(text.substr(0, at), out)) return false;
  text.remove_prefix(at == std::string_view::npos ? text.size() : at);
  return true;
}

inline bool ParseTag(std::string_view tag, Y4MFrame& frame) {
  frame.damage = std::string(tag);
  if (!Consume(tag, "XQS_DAMAGE=")) return false;
  for (;;) {
    std::array<std::int64_t, 4> r{};
    for (int i = 0; i < 4; ++i) {
      if (!NumberUntil(tag, i < 3 ? ',' : ';', r[i])) return false;
      if (i < 3 && !Consume(tag, ",")) return false;
    }
    frame.rects.push_back(r);
    if (tag.empty()) break;
    if (!Consume(tag, ";")) return false;
  }
  return frame.rects.size() <= 8;
}

}  // namespace detail

inline std::expected<Y4MStream, std::string> ParseY4M(std::span<const std::uint8_t> bytes) {
  std::string_view rest(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto line = [&rest](std::string_view& out) {
    const std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return false;
    out = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    return true;
  };
  Y4MStream stream;
  std::string_view header;
  std::int64_t w = 0, h = 0;
  if (!line(header) || !detail::Consume(header, "YUV4MPEG2 W") ||
      !detail::NumberUntil(header, ' ', w) || !detail::Consume(header, " H") ||
      !detail::NumberUntil(header, ' ', h) || header != " F60:1 Ip A0:0 C420" || w <= 0 || h <= 0 ||
      w % 2 != 0 || h % 2 != 0 || w > 65536 || h > 65536)
    return std::unexpected("bad header");
  stream.width = static_cast<int>(w);
  stream.height = static_cast<int>(h);
  const std::size_t frameSize = static_cast<std::size_t>(w * h * 3 / 2);
  while (!rest.empty()) {
    const std::string at = " (frame " + std::to_string(stream.frames.size()) + ")";
    std::string_view text;
    if (!line(text) || !detail::Consume(text, "FRAME XQS_PTS_US="))
      return std::unexpected("bad frame line" + at);
    Y4MFrame frame;
    frame.width = stream.width;
    frame.height = stream.height;
    if (!detail::NumberUntil(text, ' ', frame.ptsUs)) return std::unexpected("bad time" + at);
    if (!text.empty() && (!detail::Consume(text, " ") || !detail::ParseTag(text, frame)))
      return std::unexpected("bad damage tag" + at);
    if (rest.size() < frameSize) return std::unexpected("short picture" + at);
    frame.picture.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(frameSize));
    rest.remove_prefix(frameSize);
    stream.frames.push_back(std::move(frame));
  }
  return stream;
}

// Collects everything written, for one writing thread at a time (the lock
// only lets a test read while the writer thread writes).
class MemoryY4MOutput final : public Y4MOutput {
 public:
  bool Print(std::string_view text) override {
    std::lock_guard lock(mu_);
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return true;
  }
  std::size_t Write(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mu_);
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return data.size();
  }
  bool Flush() override {
    std::lock_guard lock(mu_);
    ++flushes_;
    return true;
  }
  std::vector<std::uint8_t> Bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  int Flushes() const {
    std::lock_guard lock(mu_);
    return flushes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::uint8_t> bytes_;
  int flushes_ = 0;
};

}  // namespace nativecapture::testing
