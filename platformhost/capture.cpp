#include "platformhost/capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>

#include "base/hash.h"
#include "platformhost/image_encoder.h"
#include "platformhost/paths.h"
#include "platformhost/x11_display.h"

// Last: Xlib's macros clash with ordinary names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace platformhost {
namespace {

protocolError Failed(std::string message) {
  return protocolError{"SCREEN_CAPTURE_FAILED", std::move(message), false};
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

base::Result<std::string> DigestDescriptor(int fd, const std::string& path) {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(SystemError("read", path, errno));
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  base::crypto::Digest32 digest = base::crypto::Sha256(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  static const char* kHex = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : digest) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  return text;
}

base::ClassicValue Number(double d) { return base::ClassicValue::Number(d); }
base::ClassicValue String(std::string s) { return base::ClassicValue::String(std::move(s)); }

}  // namespace

std::int64_t timeNowUnixNano() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

base::Result<std::string> digestFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(SystemError("open", path, errno));
  UniqueFd file(fd);
  return DigestDescriptor(file.get(), path);
}

std::expected<ScreenImage, protocolError> GrabScreen() {
  X11Connection connection;
  Display* display = connection.display();
  if (display == nullptr) return std::unexpected(Failed("Windows reports no virtual display"));
  Window root = DefaultRootWindow(display);
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, root, &attributes) == 0 || attributes.width <= 0 ||
      attributes.height <= 0)
    return std::unexpected(Failed("Windows reports no virtual display"));
  XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return std::unexpected(Failed("BitBlt failed"));
  // Only the layout whose bytes are blue, green, red, pad is read.
  bool layout = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
                image->blue_mask == 0xff && image->width == attributes.width &&
                image->height == attributes.height && image->bytes_per_line >= image->width * 4;
  if (!layout) {
    XDestroyImage(image);
    return std::unexpected(Failed("BitBlt failed"));
  }
  ScreenImage out;
  out.width = image->width;
  out.height = image->height;
  out.rgba.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4);
  std::uint8_t* dst = out.rgba.data();
  for (int y = 0; y < out.height; ++y) {
    const auto* src = reinterpret_cast<const std::uint8_t*>(image->data) +
                      static_cast<std::size_t>(y) * static_cast<std::size_t>(image->bytes_per_line);
    for (int x = 0; x < out.width; ++x, src += 4, dst += 4) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
      dst[3] = 255;
    }
  }
  XDestroyImage(image);
  return out;
}

OperationResult captureScreen(const base::ClassicObject& arguments, const std::string& workspace) {
  auto path = safeCapturePath(arguments, workspace);
  if (!path) return std::unexpected(path.error());
  auto encoding = captureEncoding(arguments);
  if (!encoding) return std::unexpected(encoding.error());
  auto image = GrabScreen();
  if (!image) return std::unexpected(image.error());

  std::string filePath = JoinPath(path->directory, path->name);
  int dirFd = ::open(path->directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0)
    return std::unexpected(Failed(SystemError("open", path->directory, errno).Message()));
  UniqueFd directory(dirFd);
  int fd = ::openat(directory.get(), path->name.c_str(),
                    O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Failed(SystemError("open", filePath, errno).Message()));
  std::FILE* out = ::fdopen(fd, "wb");
  if (out == nullptr) {
    int code = errno;
    ::close(fd);
    ::unlinkat(directory.get(), path->name.c_str(), 0);
    return std::unexpected(Failed(SystemError("open", filePath, code).Message()));
  }
  base::Error encoded =
      encoding->jpeg
          ? EncodeJPEG(out, image->rgba.data(), image->width, image->height, encoding->quality)
          : EncodePNG(out, image->rgba.data(), image->width, image->height);
  int closed = std::fclose(out);
  int closeCode = errno;
  if (encoded || closed != 0) {
    ::unlinkat(directory.get(), path->name.c_str(), 0);
    return std::unexpected(
        Failed(encoded ? encoded.Message() : SystemError("close", filePath, closeCode).Message()));
  }
  int readFd = ::openat(directory.get(), path->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (readFd < 0) return std::unexpected(Failed(SystemError("open", filePath, errno).Message()));
  UniqueFd written(readFd);
  auto digest = DigestDescriptor(written.get(), filePath);
  if (!digest) return std::unexpected(Failed(digest.error().Message()));

  base::ClassicObject result;
  result.Set("frame_id", String("windows:" + std::to_string(timeNowUnixNano())));
  result.Set("captured_at", Number(static_cast<double>(timeNowUnixNano()) / 1e9));
  result.Set("width", Number(image->width));
  result.Set("height", Number(image->height));
  result.Set("scale_factor", Number(1));
  result.Set("rotation_degrees", Number(0));
  result.Set("color_space", String("sRGB"));
  result.Set("content_type", String(encoding->jpeg ? "image/jpeg" : "image/png"));
  result.Set("sha256", String(*digest));
  return result;
}

}  // namespace platformhost
