#include <cmath>
#include <string>

#include "platformhost/capture.h"
#include "platformhost/paths.h"

namespace platformhost {
namespace {

protocolError Refused(const char* message) {
  return protocolError{"SCREEN_CAPTURE_FAILED", message, false};
}

std::string LastElement(const std::string& cleaned) {
  auto slash = cleaned.rfind('/');
  return slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
}

}  // namespace

std::expected<CapturePath, protocolError> safeCapturePath(const base::ClassicObject& arguments,
                                                          const std::string& workspace) {
  const base::ClassicValue* scope = arguments.Find("scope");
  if (scope == nullptr || scope->AsString() == nullptr || *scope->AsString() != "display")
    return std::unexpected(Refused("this vertical slice captures a complete display only"));
  const base::ClassicValue* output = arguments.Find("output_path");
  if (output == nullptr || output->AsString() == nullptr || output->AsString()->empty())
    return std::unexpected(Refused("capture path is missing"));
  auto absoluteWorkspace = AbsolutePath(workspace);
  if (!absoluteWorkspace) return std::unexpected(Refused("workspace is invalid"));
  auto absoluteOutput = AbsolutePath(*output->AsString());
  if (!absoluteOutput) return std::unexpected(Refused("capture path is invalid"));
  auto resolvedWorkspace = ResolvePath(*absoluteWorkspace);
  if (!resolvedWorkspace) return std::unexpected(Refused("workspace cannot be canonicalized"));
  auto resolvedDirectory = ResolvePath(DirectoryOf(*absoluteOutput));
  if (!resolvedDirectory)
    return std::unexpected(Refused("capture directory cannot be canonicalized"));
  // Byte for byte: on a case-sensitive file system ".../WS/captures" is not
  // inside ".../ws".
  std::string directory = CleanPath(*resolvedDirectory);
  if (DirectoryOf(directory) != CleanPath(*resolvedWorkspace) ||
      LastElement(directory) != "captures")
    return std::unexpected(Refused("capture path escapes the session workspace"));
  return CapturePath{directory, LastElement(*absoluteOutput)};
}

std::expected<CaptureEncoding, protocolError> captureEncoding(
    const base::ClassicObject& arguments) {
  CaptureEncoding encoding;
  if (const base::ClassicValue* format = arguments.Find("format")) {
    const std::string* text = format->AsString();
    if (text == nullptr || (*text != "png" && *text != "jpeg"))
      return std::unexpected(Refused("capture format must be png or jpeg"));
    encoding.jpeg = *text == "jpeg";
  }
  const base::ClassicValue* quality = arguments.Find("quality");
  if (!encoding.jpeg) {
    if (quality != nullptr)
      return std::unexpected(Refused("quality is only valid for JPEG capture"));
    return encoding;
  }
  encoding.quality = 92;
  if (quality != nullptr) {
    const double* number = quality->AsNumber();
    if (number == nullptr || std::trunc(*number) != *number)
      return std::unexpected(Refused("JPEG quality must be an integer"));
    if (*number < 60 || *number > 100)
      return std::unexpected(Refused("JPEG quality must be between 60 and 100"));
    encoding.quality = static_cast<int>(*number);
  }
  return encoding;
}

}  // namespace platformhost
