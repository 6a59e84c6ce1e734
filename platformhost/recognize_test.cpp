#include "platformhost/recognize.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "platformhost/capture.h"
#include "platformhost/confirm.h"
#include "platformhost/host_testing.h"
#include "platformhost/x11_testing.h"
#include "testkit/desktop_window.h"

namespace platformhost {
namespace {

using namespace std::chrono_literals;
using testing::Args;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

class RecognitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = dir_ / "ws";
    for (const std::string& d : {ws_, ws_ + "/captures", ws_ + "/captures/sub", dir_ / "platform"})
      ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    WriteFile(ws_ + "/captures/a.png", "png");
    WriteFile(ws_ + "/captures/sub/b.png", "png");
    WriteFile(dir_ / "outside.png", "png");
  }
  // An adapter that records its arguments and answers `out` on standard
  // output, `err` on standard error, with `status`.
  std::string Stub(const std::string& out, const std::string& err = "", int status = 0) {
    std::string path = dir_ / "platform/linux_ocr";
    WriteFile(dir_ / "out", out);
    WriteFile(dir_ / "err", err);
    WriteFile(path,
              "#!/usr/bin/python3\nimport json, sys\n"
              "open('" +
                  Record() +
                  "', 'w').write(json.dumps(sys.argv))\n"
                  "sys.stdout.write(open('" +
                  (dir_ / "out") +
                  "').read()); sys.stdout.flush()\n"
                  "sys.stderr.write(open('" +
                  (dir_ / "err") +
                  "').read())\n"
                  "sys.exit(" +
                  std::to_string(status) + ")\n",
              0700);
    return path;
  }
  std::string Record() { return dir_ / "argv.json"; }
  std::vector<std::string> RecordedArguments() {
    auto value = base::ReadClassicJSON(ReadFile(Record()));
    std::vector<std::string> out;
    if (value && value->AsArray())
      for (const auto& v : *value->AsArray()) out.push_back(v.StringOr());
    return out;
  }
  std::string Image() { return ws_ + "/captures/a.png"; }
  TempDir dir_;
  std::string ws_;
};

TEST_F(RecognitionTest, ImageAndAdapterChecks) {
  ScreenRecognizer recognizer(Stub(R"({"text":"x"})"));
  struct Case {
    std::string arguments;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {R"({"frame_id":"f"})", "OCR_FAILED", "OCR image path or frame ID is missing"},
      {R"({"input_path":")" + Image() + R"("})", "OCR_FAILED",
       "OCR image path or frame ID is missing"},
      {R"({"input_path":")" + Image() + R"(","frame_id":""})", "OCR_FAILED",
       "OCR image path or frame ID is missing"},
      // Caller values must not pass for the adapter's options.
      {R"({"input_path":")" + Image() + R"(","frame_id":"-Languages"})", "OCR_FAILED",
       "OCR image path or frame ID is missing"},
      {R"({"input_path":")" + Image() + R"(","frame_id":"a b"})", "OCR_FAILED",
       "OCR image path or frame ID is missing"},
      {R"({"input_path":")" + Image() + R"(","frame_id":"a\u0000"})", "OCR_FAILED",
       "OCR image path or frame ID is missing"},
      {R"({"input_path":")" + ws_ + R"(/captures/none.png","frame_id":"f"})", "OCR_FAILED",
       "OCR image cannot be canonicalized"},
      {R"({"input_path":")" + dir_.path() + R"(/outside.png","frame_id":"f"})", "OCR_FAILED",
       "OCR image escapes the capture workspace"},
      {R"({"input_path":")" + ws_ + R"(/captures/sub","frame_id":"f"})", "OCR_FAILED",
       "OCR image is not a regular capture"},
  };
  for (const Case& c : cases) {
    auto result = recognizer.recognizeScreen(Args(c.arguments), ws_);
    ASSERT_FALSE(result) << c.arguments;
    EXPECT_EQ(result.error().code, c.code) << c.arguments;
    EXPECT_EQ(result.error().message, c.message) << c.arguments;
  }
  EXPECT_FALSE(testing::Exists(Record()));
  ::rmdir((dir_ / "elsewhere").c_str());
  EXPECT_EQ(recognizer
                .recognizeScreen(Args(R"({"input_path":")" + Image() + R"(","frame_id":"f"})"),
                                 dir_ / "elsewhere")
                .error()
                .message,
            "capture workspace cannot be canonicalized");
  auto sub = recognizer.recognizeScreen(
      Args(R"({"input_path":")" + ws_ + R"(/captures/sub/b.png","frame_id":"f"})"), ws_);
  EXPECT_TRUE(sub);

  ScreenRecognizer unknown("");
  auto noRoot =
      unknown.recognizeScreen(Args(R"({"input_path":")" + Image() + R"(","frame_id":"f"})"), ws_);
  EXPECT_EQ(noRoot.error().code, "OCR_UNAVAILABLE");
  EXPECT_EQ(noRoot.error().message, "native bundle root is unavailable");
  ScreenRecognizer missing(dir_ / "platform/none");
  auto noAdapter =
      missing.recognizeScreen(Args(R"({"input_path":")" + Image() + R"(","frame_id":"f"})"), ws_);
  EXPECT_EQ(noAdapter.error().code, "OCR_UNAVAILABLE");
  EXPECT_EQ(noAdapter.error().message, "Windows OCR adapter is missing");
}

TEST_F(RecognitionTest, AdapterArguments) {
  std::string adapter = Stub(R"( {"text":"ok","n":[1,2]} )");
  ScreenRecognizer recognizer(adapter);
  struct Case {
    std::string extra;
    std::string languages;
  };
  const Case cases[] = {
      {"", "de-DE,en-US"},
      {R"(,"languages":"en-US")", "de-DE,en-US"},
      {R"(,"languages":["en-US","",5])", "en-US"},
      {R"(,"languages":[])", ""},
      {R"(,"languages":["-RoiJson","de-DE","en US","x","zh-Hant-TW"])", "de-DE,zh-Hant-TW"},
  };
  for (const Case& c : cases) {
    auto result = recognizer.recognizeScreen(
        Args(R"({"input_path":")" + Image() + R"(","frame_id":"windows:17")" + c.extra + "}"), ws_);
    ASSERT_TRUE(result) << c.extra << result.error().message;
    EXPECT_EQ(result->Find("text")->StringOr(), "ok");
    EXPECT_EQ(RecordedArguments(),
              (std::vector<std::string>{adapter, "-InputPath", Image(), "-FrameId", "windows:17",
                                        "-Languages", c.languages}))
        << c.extra;
  }
  auto roi = recognizer.recognizeScreen(
      Args(R"({"input_path":")" + dir_.path() +
           R"(/ws/captures/../captures/a.png","frame_id":"f","roi":{"w":1,"h":2.5}})"),
      ws_);
  ASSERT_TRUE(roi);
  std::vector<std::string> argv = RecordedArguments();
  ASSERT_EQ(argv.size(), 9u);
  EXPECT_EQ(argv[2], Image());
  EXPECT_EQ(argv[7], "-RoiJson");
  EXPECT_EQ(argv[8], R"({"h":2.5,"w":1})");
  EXPECT_TRUE(recognizer.recognizeScreen(
      Args(R"({"input_path":")" + Image() + R"(","frame_id":"f","roi":null})"), ws_));
  EXPECT_EQ(RecordedArguments().size(), 7u);
}

TEST_F(RecognitionTest, AdapterOutput) {
  auto run = [&](const std::string& adapter) {
    ScreenRecognizer recognizer(adapter);
    return recognizer.recognizeScreen(Args(R"({"input_path":")" + Image() + R"(","frame_id":"f"})"),
                                      ws_);
  };
  for (const auto& [out, err] : {std::pair<std::string, std::string>{"[1,2]", ""},
                                 {R"({"text":"x"})", "warning: slow\n"},
                                 {"", ""},
                                 {R"({"a":1}{"b":2})", ""}}) {
    auto result = run(Stub(out, err));
    ASSERT_FALSE(result) << out;
    EXPECT_EQ(result.error().code, "OCR_FAILED");
    EXPECT_EQ(result.error().message, "Windows OCR returned invalid JSON") << out << err;
  }
  std::string long2000 = "  \n" + std::string(1000, 'o') + std::string(1000, 'e') + "\n";
  auto failed = run(Stub(long2000, "", 1));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "OCR_FAILED");
  EXPECT_EQ(failed.error().message, std::string(1000, 'o') + std::string(24, 'e'));
  auto both = run(Stub("partial ", " and the error\n", 3));
  EXPECT_EQ(both.error().message, "partial  and the error");

  WriteFile(dir_ / "platform/linux_ocr", "not a program", 0600);
  auto unstartable = run(dir_ / "platform/linux_ocr");
  ASSERT_FALSE(unstartable);
  EXPECT_EQ(unstartable.error().code, "OCR_FAILED");
  EXPECT_NE(unstartable.error().message.find("Permission denied"), std::string::npos)
      << unstartable.error().message;
}

// An adapter still running when the session ends is ended with its group.
TEST_F(RecognitionTest, SessionEndKillsTheAdapter) {
  std::string path = dir_ / "platform/linux_ocr";
  std::string ready = dir_ / "ready";
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  WriteFile(path, "#!/bin/sh\necho started > " + ready + "\nexec sleep 1000\n", 0700);
  ScreenRecognizer recognizer(path);
  std::optional<OperationResult> result;
  std::thread running([&] {
    result = recognizer.recognizeScreen(
        Args(R"({"input_path":")" + Image() + R"(","frame_id":"f"})"), ws_);
  });
  // The adapter has started once it opens the pipe.
  EXPECT_EQ(ReadFile(ready), "started\n");
  recognizer.EndSession();
  running.join();
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().code, "OCR_FAILED");
}

// The test adapter (ffmpeg and tesseract) on a capture of the confirmation
// box finds the comparison code.
TEST_F(RecognitionTest, ReadsTheConfirmationBox) {
  QS_REQUIRE_TOOLS("/usr/bin/Xvfb", "/usr/bin/zenity", "/usr/bin/xdotool", "/usr/bin/ffmpeg",
                   "/usr/bin/tesseract");
  ASSERT_FALSE(testing::SharedDisplay().empty());
  ZenityMessageBox box(testing::DisplayEnvironment());
  const std::string code = "HXK4R7WN";
  std::optional<OperationResult> answer;
  std::thread asker([&] {
    answer = confirmSecureChannel(
        Args(R"({"comparison_code":")" + code + R"(","companion_exit_policy":"end"})"),
        *base::SystemWallClock().Now().Add(120s), box);
  });
  const std::string window = testkit::ShownWindow(code + "$", testing::DisplayEnvironment());
  ASSERT_FALSE(window.empty());
  // Drawn once the server has answered a round trip to the box's client.
  testkit::PeerProcess focus({testkit::kXdotool, "windowfocus", "--sync", window},
                             testing::DisplayEnvironment());
  focus.Wait(60s);

  std::string adapter = dir_ / "platform/linux_ocr";
  WriteFile(adapter, ReadFile(testing::SourcePath("platformhost/testdata/linux_ocr.py")), 0700);
  ScreenRecognizer recognizer(adapter);
  std::string text;
  for (int attempt = 0; attempt < 20 && text.find(code) == std::string::npos; ++attempt) {
    std::string png = ws_ + "/captures/box" + std::to_string(attempt) + ".png";
    auto captured =
        captureScreen(Args(R"({"scope":"display","output_path":")" + png + R"("})"), ws_);
    ASSERT_TRUE(captured) << captured.error().message;
    auto read = recognizer.recognizeScreen(Args(R"({"input_path":")" + png + R"(","frame_id":")" +
                                                captured->Find("frame_id")->StringOr() + R"("})"),
                                           ws_);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->Find("models")->AsArray()->size(), 2u);
    text = read->Find("text")->StringOr();
  }
  EXPECT_NE(text.find(code), std::string::npos) << text;
  EXPECT_EQ(testkit::PressKeyOn(window, "Escape", testing::DisplayEnvironment()), "");
  asker.join();
}

}  // namespace
}  // namespace platformhost
