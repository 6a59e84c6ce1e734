#include "nativecapture/y4m_output.h"

namespace nativecapture {

bool StdioY4MOutput::Print(std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stream_) == text.size();
}

std::size_t StdioY4MOutput::Write(std::span<const std::uint8_t> bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), stream_);
}

bool StdioY4MOutput::Flush() { return std::fflush(stream_) == 0; }

}  // namespace nativecapture
