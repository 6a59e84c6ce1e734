#include "platformhost/capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include <jpeglib.h>
#include <png.h>

#include "platformhost/host_testing.h"
#include "platformhost/x11_testing.h"

namespace platformhost {
namespace {

using testing::Args;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = dir_ / "ws";
    for (const std::string& d :
         {ws_, ws_ + "/captures", ws_ + "/captures/sub", ws_ + "/Captures", dir_ / "WS",
          dir_ / "WS/captures", dir_ / "other", dir_ / "other/captures"})
      ASSERT_EQ(::mkdir(d.c_str(), 0700), 0) << d;
  }
  TempDir dir_;
  std::string ws_;
};

// The checks that come before the screen is read, first failure answering.
TEST_F(CaptureTest, PathAndEncodingChecks) {
  struct Case {
    std::string arguments;
    const char* message;
  };
  std::string good = Quoted(ws_ + "/captures/a.png");
  const Case cases[] = {
      {R"({"output_path":)" + good + "}", "this vertical slice captures a complete display only"},
      {R"({"scope":"window","output_path":)" + good + "}",
       "this vertical slice captures a complete display only"},
      {R"({"scope":"display"})", "capture path is missing"},
      {R"({"scope":"display","output_path":""})", "capture path is missing"},
      {R"({"scope":"display","output_path":7})", "capture path is missing"},
      {R"({"scope":"display","output_path":")" + ws_ + R"(/missing/a.png"})",
       "capture directory cannot be canonicalized"},
      // Other letter case names other directories here.
      {R"({"scope":"display","output_path":")" + ws_ + R"(/Captures/a.png"})",
       "capture path escapes the session workspace"},
      {R"({"scope":"display","output_path":")" + dir_.path() + R"(/WS/captures/a.png"})",
       "capture path escapes the session workspace"},
      {R"({"scope":"display","output_path":")" + ws_ + R"(/captures/sub/a.png"})",
       "capture path escapes the session workspace"},
      {R"({"scope":"display","output_path":")" + dir_.path() + R"(/other/captures/a.png"})",
       "capture path escapes the session workspace"},
      {R"({"scope":"display","output_path":")" + ws_ + R"(/a.png"})",
       "capture path escapes the session workspace"},
      {R"({"scope":"display","format":"PNG","output_path":)" + good + "}",
       "capture format must be png or jpeg"},
      {R"({"scope":"display","format":null,"output_path":)" + good + "}",
       "capture format must be png or jpeg"},
      {R"({"scope":"display","quality":null,"output_path":)" + good + "}",
       "quality is only valid for JPEG capture"},
      {R"({"scope":"display","format":"png","quality":90,"output_path":)" + good + "}",
       "quality is only valid for JPEG capture"},
      {R"({"scope":"display","format":"jpeg","quality":"90","output_path":)" + good + "}",
       "JPEG quality must be an integer"},
      {R"({"scope":"display","format":"jpeg","quality":100.5,"output_path":)" + good + "}",
       "JPEG quality must be an integer"},
      {R"({"scope":"display","format":"jpeg","quality":59,"output_path":)" + good + "}",
       "JPEG quality must be between 60 and 100"},
      {R"({"scope":"display","format":"jpeg","quality":101,"output_path":)" + good + "}",
       "JPEG quality must be between 60 and 100"},
  };
  for (const Case& c : cases) {
    auto result = captureScreen(Args(c.arguments), ws_);
    ASSERT_FALSE(result) << c.arguments;
    EXPECT_EQ(result.error().code, "SCREEN_CAPTURE_FAILED");
    EXPECT_EQ(result.error().message, c.message) << c.arguments;
    EXPECT_FALSE(result.error().retryable);
  }
  EXPECT_FALSE(testing::Exists(ws_ + "/captures/a.png"));

  auto jpeg = captureEncoding(Args(R"({"format":"jpeg"})"));
  ASSERT_TRUE(jpeg);
  EXPECT_TRUE(jpeg->jpeg);
  EXPECT_EQ(jpeg->quality, 92);
  for (int q : {60, 100}) {
    auto bound = captureEncoding(Args(R"({"format":"jpeg","quality":)" + std::to_string(q) + "}"));
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->quality, q);
  }
  // A link among the workspace's ancestors is resolved on both sides.
  ASSERT_EQ(::symlink(ws_.c_str(), (dir_ / "link").c_str()), 0);
  auto linked = safeCapturePath(
      Args(R"({"scope":"display","output_path":")" + dir_.path() + R"(/link/captures/b.png"})"),
      ws_);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->directory, ws_ + "/captures");
  EXPECT_EQ(linked->name, "b.png");
}

TEST_F(CaptureTest, NoDisplay) {
  const char* saved = std::getenv("DISPLAY");
  std::string keep = saved != nullptr ? saved : "";
  ::setenv("DISPLAY", ":999999", 1);
  auto result = captureScreen(
      Args(R"({"scope":"display","output_path":")" + ws_ + R"(/captures/a.png"})"), ws_);
  if (saved != nullptr)
    ::setenv("DISPLAY", keep.c_str(), 1);
  else
    ::unsetenv("DISPLAY");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Windows reports no virtual display");
  EXPECT_FALSE(testing::Exists(ws_ + "/captures/a.png"));
}

// The screen read back through the test's own connection, as RGBA.
std::vector<std::uint8_t> ScreenPixels(Display* display, int& width, int& height) {
  Window root = DefaultRootWindow(display);
  XWindowAttributes a{};
  XGetWindowAttributes(display, root, &a);
  width = a.width;
  height = a.height;
  XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  std::vector<std::uint8_t> out;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      out.insert(out.end(), {static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 8),
                             static_cast<std::uint8_t>(p), 255});
    }
  }
  XDestroyImage(image);
  return out;
}

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

Decoded DecodePNG(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Decoded out;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return out;
  image.format = PNG_FORMAT_RGBA;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  return out;
}

Decoded DecodeJPEGSize(const std::string& path) {
  Decoded out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  jpeg_decompress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, f);
  if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK) {
    jpeg_start_decompress(&info);
    std::vector<std::uint8_t> row(info.output_width *
                                  static_cast<unsigned>(info.output_components));
    while (info.output_scanline < info.output_height) {
      JSAMPROW r = row.data();
      jpeg_read_scanlines(&info, &r, 1);
    }
    jpeg_finish_decompress(&info);
    out.width = static_cast<int>(info.output_width);
    out.height = static_cast<int>(info.output_height);
  }
  jpeg_destroy_decompress(&info);
  std::fclose(f);
  return out;
}

std::string Sha256Sum(const std::string& path) {
  testkit::PeerProcess sum({"/usr/bin/sha256sum", path});
  auto line = sum.ReadLine(std::chrono::seconds(60));
  sum.Wait(std::chrono::seconds(60));
  return line ? line->substr(0, 64) : "";
}

TEST_F(CaptureTest, ScreenToFiles) {
  QS_REQUIRE_TOOLS("/usr/bin/Xvfb", "/usr/bin/sha256sum");
  ASSERT_FALSE(testing::SharedDisplay().empty());
  // A pattern: two coloured windows on the black root.
  Display* display = XOpenDisplay(testing::SharedDisplay().c_str());
  ASSERT_NE(display, nullptr);
  Window root = DefaultRootWindow(display);
  Window red = XCreateSimpleWindow(display, root, 10, 20, 50, 40, 0, 0, 0xff0000);
  Window teal = XCreateSimpleWindow(display, root, 100, 60, 30, 30, 0, 0, 0x1080c0);
  for (Window w : {red, teal}) {
    XSelectInput(display, w, ExposureMask);
    XMapWindow(display, w);
  }
  for (int exposed = 0; exposed < 2;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == Expose) ++exposed;
  }
  XSync(display, False);

  std::string png = ws_ + "/captures/screen.png";
  auto result = captureScreen(Args(R"({"scope":"display","output_path":")" + png + R"("})"), ws_);
  ASSERT_TRUE(result) << result.error().message;
  int width = 0, height = 0;
  std::vector<std::uint8_t> screen = ScreenPixels(display, width, height);
  Decoded decoded = DecodePNG(png);
  EXPECT_EQ(decoded.width, width);
  EXPECT_EQ(decoded.height, height);
  EXPECT_TRUE(decoded.rgba == screen);
  auto pixel = [&](int x, int y) {
    const std::uint8_t* p =
        &decoded.rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(15, 25), (std::vector<int>{0xff, 0, 0, 255}));
  EXPECT_EQ(pixel(110, 70), (std::vector<int>{0x10, 0x80, 0xc0, 255}));

  const base::ClassicObject& r = *result;
  EXPECT_EQ(r.Find("width")->NumberOr(), width);
  EXPECT_EQ(r.Find("height")->NumberOr(), height);
  EXPECT_EQ(r.Find("content_type")->StringOr(), "image/png");
  EXPECT_EQ(r.Find("color_space")->StringOr(), "sRGB");
  EXPECT_EQ(r.Find("scale_factor")->NumberOr(-1), 1);
  EXPECT_EQ(r.Find("rotation_degrees")->NumberOr(-1), 0);
  EXPECT_EQ(r.Find("sha256")->StringOr(), Sha256Sum(png));
  EXPECT_EQ(r.Find("frame_id")->StringOr().rfind("windows:", 0), 0u);
  EXPECT_GT(r.Find("captured_at")->NumberOr(), 1.7e9);
  EXPECT_EQ(r.Find("output_path"), nullptr);
  struct stat st{};
  ASSERT_EQ(::stat(png.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string jpg = ws_ + "/captures/screen.jpg";
  auto jpeg = captureScreen(
      Args(R"({"scope":"display","format":"jpeg","output_path":")" + jpg + R"("})"), ws_);
  ASSERT_TRUE(jpeg) << jpeg.error().message;
  EXPECT_EQ(jpeg->Find("content_type")->StringOr(), "image/jpeg");
  Decoded size = DecodeJPEGSize(jpg);
  EXPECT_EQ(size.width, width);
  EXPECT_EQ(size.height, height);
  EXPECT_EQ(jpeg->Find("sha256")->StringOr(), Sha256Sum(jpg));

  // An existing name: the creation's error, the old file as it was; a link
  // in its place is not followed.
  WriteFile(ws_ + "/captures/old.png", "old");
  auto again = captureScreen(
      Args(R"({"scope":"display","output_path":")" + ws_ + R"(/captures/old.png"})"), ws_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "SCREEN_CAPTURE_FAILED");
  EXPECT_EQ(again.error().message, "open " + ws_ + "/captures/old.png: File exists");
  EXPECT_EQ(ReadFile(ws_ + "/captures/old.png"), "old");
  ASSERT_EQ(::symlink((dir_ / "target").c_str(), (ws_ + "/captures/link.png").c_str()), 0);
  EXPECT_FALSE(captureScreen(
      Args(R"({"scope":"display","output_path":")" + ws_ + R"(/captures/link.png"})"), ws_));
  EXPECT_FALSE(testing::Exists(dir_ / "target"));

  XDestroyWindow(display, red);
  XDestroyWindow(display, teal);
  XCloseDisplay(display);
}

}  // namespace
}  // namespace platformhost
