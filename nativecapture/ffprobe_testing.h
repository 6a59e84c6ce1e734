// For tests only: ffprobe's reading of a Y4M file, a reader we did not write.
//
//   auto probe = nativecapture::testing::FFprobe(path);
//   probe["width"], probe["height"], probe["pix_fmt"], probe["nb_read_frames"],
//   probe["exit"] (pclose's status; "0" when ffprobe accepted the file)
//
// Any line ffprobe prints without "=" (an error) becomes a key with an empty value.
#pragma once

#include <cstdio>
#include <map>
#include <string>

namespace nativecapture::testing {

inline std::map<std::string, std::string> FFprobe(const std::string& file) {
  std::map<std::string, std::string> out;
  const std::string command =
      "ffprobe -v error -f yuv4mpegpipe -count_frames -show_entries "
      "stream=width,height,pix_fmt,nb_read_frames -of "
      "default=noprint_wrappers=1 '" +
      file + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    const auto eq = s.find('=');
    out[s.substr(0, eq)] = eq == std::string::npos ? "" : s.substr(eq + 1);
  }
  out["exit"] = std::to_string(::pclose(pipe));
  return out;
}

}  // namespace nativecapture::testing
