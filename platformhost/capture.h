// "screen.capture": one picture of the whole screen, written as a new PNG or
// JPEG file into the "captures" directory of the connection's workspace.
//
// The screen is the root window of DISPLAY's default screen (its origin is
// always 0,0), read with XGetImage as 32-bit blue-green-red-pad pixels on a
// connection opened for this capture alone. The protocol's texts keep their
// words: no display or an empty root is "Windows reports no virtual display",
// a failed read or a root of another pixel layout "BitBlt failed"; the
// "frame_id" is "windows:" and the Unix nanoseconds, as outside cores expect.
//
// The file's directory must be, once links are resolved, exactly (byte for
// byte) "<workspace>/captures": file names differ by case here, so a directory
// spelled in other letter case is another directory. The file is created with
// openat() on that directory, exclusively, without following a link, 0600.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/classic_json.h"
#include "base/error.h"
#include "platformhost/protocol.h"

namespace platformhost {

// Where a capture goes: the resolved "captures" directory and the file name.
struct CapturePath {
  std::string directory;
  std::string name;
};

// The checks of "scope" and "output_path" against the workspace; failures are
// "SCREEN_CAPTURE_FAILED" with the protocol's texts.
std::expected<CapturePath, protocolError> safeCapturePath(const base::ClassicObject& arguments,
                                                          const std::string& workspace);

struct CaptureEncoding {
  bool jpeg = false;
  int quality = 0;  // JPEG only
};

// "format" (absent: png) and "quality" (JPEG only, 60 to 100, default 92).
std::expected<CaptureEncoding, protocolError> captureEncoding(const base::ClassicObject& arguments);

// The SHA-256 of the file, 64 lower-case hexadecimal digits.
base::Result<std::string> digestFile(const std::string& path);

// CLOCK_REALTIME in nanoseconds.
std::int64_t timeNowUnixNano();

// The screen's pixels as red, green, blue, 255 rows from top to bottom.
struct ScreenImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// Reads the root window of DISPLAY's default screen.
std::expected<ScreenImage, protocolError> GrabScreen();

// The whole operation: path, encoding, grab, exclusive file, encoding, digest
// and the result object. Callers hold the process-wide capture lock.
OperationResult captureScreen(const base::ClassicObject& arguments, const std::string& workspace);

}  // namespace platformhost
