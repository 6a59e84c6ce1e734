#include "companion/cmd/qs-companion/productmedia/product_media.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "base/classic_json.h"
#include "companion/cspapplication/media_scope.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/stream_sender.h"

namespace productmedia {
namespace {

using cspapplication::ErrMediaSignaling;
using cspapplication::MediaSignalRequest;

attachsupervisor::ChannelKey Key(std::uint8_t b) {
  attachsupervisor::ChannelKey::Array a;
  a.fill(b);
  return attachsupervisor::ChannelKey(a);
}

MediaSignalRequest Start(std::string_view kind, std::string_view capture = "native-auto") {
  MediaSignalRequest r;
  r.Action = "start";
  r.StreamID =
      kind == "video" ? "00112233445566778899aabbccddeeff" : "ffeeddccbbaa99887766554433221100";
  r.Kind = std::string(kind);
  r.SDP = "v=0 offer";
  r.Codec = "vp9";
  r.Capture = std::string(capture);
  r.FPS = 60;
  r.BitrateMbps = 20;
  return r;
}

class ProductMediaTest : public ::testing::Test {
 protected:
  platform::ScratchDir scratch_;
  testkit::StreamSenderRecord record_{scratch_ / "record"};
  testkit::StreamSenderPackage package_{scratch_.path(), QS_FAKE_STREAM_SENDER_PROGRAM};
  std::string run_ = scratch_ / "run";
  base::CancelableContext cancelable_ = base::WithCancel(base::Context::Background());
  // The channel's media scope, as the application server makes it: the test
  // ends the channel and waits for every media owner, so no worker outlives it.
  std::pair<base::Context, std::shared_ptr<cspapplication::mediaScopeRegistry>> scope_ =
      cspapplication::newMediaScopeRegistry(cancelable_.ctx, Key(1));
  const base::Context& channel_ = scope_.first;
  nativepackage::VerifiedProductNativePackage verified_;

  void SetUp() override {
    ASSERT_FALSE(package_.written);
    ASSERT_FALSE(
        testkit::WriteStreamSenderConfig(package_.ConfigPath(), {"record=" + record_.Path()}));
    auto v = nativepackage::verifyProductNativePackage(package_.tree.ManifestPath(),
                                                       package_.tree.ManifestSHA256());
    ASSERT_TRUE(v) << testkit::ErrorOf(v);
    verified_ = *v;
  }
  void TearDown() override {
    cancelable_.cancel();
    scope_.second->beginClose();
    EXPECT_FALSE(scope_.second->wait());
  }

  std::vector<std::string> Lines(std::string_view prefix, std::size_t n = 0) {
    return record_.WaitForAll(prefix, n);
  }
};

TEST(EnvironmentTest, QSNamesAreDroppedInAnyCase) {
  const std::vector<std::string> in = {"PATH=/usr/bin", "QS_TOKEN=secret", "qs_lower=x",
                                       "Qs_Mixed=y",    "QS=short",        "Q=1",
                                       "QSX=kept",      "HOME=/home/u",    "QS_=empty"};
  EXPECT_EQ(productMediaEnvironment(in),
            (std::vector<std::string>{"PATH=/usr/bin", "QS=short", "Q=1", "QSX=kept",
                                      "HOME=/home/u", "QS_STREAM_COMPUTE_COLOR=1"}));
}

TEST(DriveContextTest, ProtectedRootsAreTheGivenOnesThenSourceAndReceive) {
  auto channel = base::WithCancel(base::Context::Background());
  const std::vector<std::string> run = {"/run/qs"};
  EXPECT_RESULT_ERROR(productMediaDriveContext(channel.ctx, run), ErrMediaSignaling);
  cspapplication::MediaFileRoots roots{"/srv/source", "/srv/receive", false, true, {}, {"/old"}};
  auto ctx = cspapplication::ContextWithMediaFileRoots(channel.ctx, roots);
  EXPECT_RESULT_ERROR(productMediaDriveContext(ctx, {}), ErrMediaSignaling);
  auto got = productMediaDriveContext(ctx, run);
  ASSERT_TRUE(got) << testkit::ErrorOf(got);
  auto [out, valid] = cspapplication::MediaFileRootsFromContext(*got);
  ASSERT_TRUE(valid);
  EXPECT_TRUE(out.UsePOSIXRoot);
  EXPECT_FALSE(out.UseDrives);
  EXPECT_EQ(out.ProtectedRoots,
            (std::vector<std::string>{"/run/qs", "/srv/source", "/srv/receive"}));
  const std::vector<std::string> bare = {"/"};
  EXPECT_RESULT_ERROR(productMediaDriveContext(ctx, bare), ErrMediaSignaling);
  channel.cancel();
  EXPECT_RESULT_ERROR(productMediaDriveContext(ctx, run), ErrMediaSignaling);
}

TEST_F(ProductMediaTest, NoHandlerWithoutTheFourStreamRoles) {
  EXPECT_TRUE(productMediaSignalHandler({run_}, verified_));
  for (auto field : {&nativepackage::VerifiedProductNativePackage::streamSender,
                     &nativepackage::VerifiedProductNativePackage::streamCapture,
                     &nativepackage::VerifiedProductNativePackage::streamEncoder,
                     &nativepackage::VerifiedProductNativePackage::streamAudio}) {
    nativepackage::VerifiedProductNativePackage v = verified_;
    v.*field = "";
    EXPECT_FALSE(productMediaSignalHandler({run_}, v));
  }
}

TEST_F(ProductMediaTest, TheSenderGetsItsCommandLineAFilteredEnvironmentAndDesktopCapture) {
  auto handler = productMediaSignalHandler({run_}, verified_);
  ASSERT_TRUE(handler);
  EXPECT_RESULT_ERROR(handler(channel_, Key(1), Start("video", "native-pipewire")),
                      ErrMediaSignaling);
  EXPECT_TRUE(Lines("pid=").empty());
  auto answer = handler(channel_, Key(1), Start("video"));
  ASSERT_TRUE(answer) << testkit::ErrorOf(answer);
  ASSERT_TRUE(record_.WaitFor("pid="));
  EXPECT_EQ(Lines("argv="),
            (std::vector<std::string>{verified_.streamSender, "-private-worker",
                                      "-native-capture-binary", verified_.streamCapture}));
  const std::vector<std::string> env = Lines("env=");
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env.back(), "QS_STREAM_COMPUTE_COLOR=1");
  for (std::size_t i = 0; i + 1 < env.size(); ++i)
    EXPECT_FALSE(env[i].starts_with("QS_")) << env[i];
  const std::vector<std::string> commands = Lines("command=", 1);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_NE(
      commands[0].find(
          R"("capture":"native-dxgi","outputIndex":0,"offer":{"codec":"vp9","capture":"native-dxgi",)"),
      std::string::npos)
      << commands[0];
}

TEST_F(ProductMediaTest, AFileStreamNeedsRootsAndGetsTheProtectedOnes) {
  auto handler = productMediaSignalHandler({run_}, verified_);
  ASSERT_TRUE(handler);
  EXPECT_RESULT_ERROR(handler(channel_, Key(1), Start("files")), ErrMediaSignaling);
  cspapplication::MediaFileRoots roots{"/srv/source", "/srv/receive", false, true, {}, {"/old"}};
  auto ctx = cspapplication::ContextWithMediaFileRoots(channel_, roots);
  auto answer = handler(ctx, Key(1), Start("files"));
  ASSERT_TRUE(answer) << testkit::ErrorOf(answer);
  const std::vector<std::string> commands = Lines("command=", 1);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_NE(
      commands[0].find(
          R"("fileClipboard":false,"fileRoots":{"source":"/srv/source","receive":"/srv/receive",)"
          R"("usePOSIXRoot":true,"protectedRoots":[")" +
          run_ + R"(","/srv/source","/srv/receive"]})"),
      std::string::npos)
      << commands[0];
}

TEST_F(ProductMediaTest, APackageChangedAfterStartUpRefusesTheNextStart) {
  auto handler = productMediaSignalHandler({run_}, verified_);
  ASSERT_TRUE(handler);
  ASSERT_TRUE(handler(channel_, Key(1), Start("video")));
  {
    std::ofstream encoder(package_.tree.PathOf("bin/qs-vpx-encode"), std::ios::trunc);
    encoder << "#!/bin/sh\nexit 1\n";
  }
  cspapplication::MediaFileRoots roots{"/srv/source", "/srv/receive", false, true, {}, {"/old"}};
  auto ctx = cspapplication::ContextWithMediaFileRoots(channel_, roots);
  EXPECT_RESULT_ERROR(handler(ctx, Key(1), Start("files")), ErrMediaSignaling);
  EXPECT_EQ(Lines("pid=", 1).size(), 1u);
}

}  // namespace
}  // namespace productmedia
