// The X desktop in process on the binary's private server: the damage of an
// image covers what its grab shows, and the pointer's composition.
#include "nativecapture/x11_desktop.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "nativecapture/shared_xvfb_testing.h"

namespace nativecapture {
namespace {

constexpr int kW = 1280, kH = 720;

bool Covers(const std::vector<DamageRect>& rects, const DamageRect& r) {
  // Every pixel of r lies in some rectangle (checked pixel by pixel: the
  // rectangles may be split into bands).
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x)
      if (std::none_of(rects.begin(), rects.end(), [&](const DamageRect& d) {
            return x >= d.left && x < d.right && y >= d.top && y < d.bottom;
          }))
        return false;
  return true;
}

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    TESTKIT_REQUIRE_XVFB();
    auto& x = testing::SharedXvfb();
    ASSERT_EQ(x.error, "");
    client_ = x.client.get();
    client_->Fill(0, 0, kW, kH, 0);
    client_->Sync();
    desktop_ = X11Desktop::Open(x.server->Display());
    ASSERT_NE(desktop_, nullptr);
    ASSERT_EQ(desktop_->ChooseMonitor(0), kOK);
    ASSERT_EQ(desktop_->StartDuplication(), kOK);
  }
  testing::X11Client* client_ = nullptr;
  std::unique_ptr<X11Desktop> desktop_;
  std::vector<std::uint8_t> bgra_ = std::vector<std::uint8_t>(kW * kH * 4);
};

TEST_F(Desktop, FirstImageIsTheWholeMonitorThenOnlyChanges) {
  AcquiredFrame first = desktop_->Acquire(0, SystemCounter());
  ASSERT_EQ(first.result, AcquireResult::kDesktopImage);
  EXPECT_EQ(first.dirty, (std::vector<DamageRect>{{0, 0, kW, kH}}));
  ASSERT_TRUE(desktop_->Grab(bgra_, &first));
  // Nothing changed: a timeout.
  EXPECT_EQ(desktop_->Acquire(0, SystemCounter()).result, AcquireResult::kTimeout);

  client_->Fill(10, 20, 30, 40, 0xffffff);
  client_->Sync();
  AcquiredFrame next = desktop_->Acquire(1000, SystemCounter());
  ASSERT_EQ(next.result, AcquireResult::kDesktopImage);
  EXPECT_GE(next.accumulated, 1u);
  EXPECT_GT(next.presentTime, 0);
  EXPECT_TRUE(Covers(next.dirty, {10, 20, 40, 60}));
}

TEST_F(Desktop, AChangeBetweenTheDamageAndTheGrabIsInTheImagesRectanglesAndInTheNext) {
  ASSERT_EQ(desktop_->Acquire(0, SystemCounter()).result, AcquireResult::kDesktopImage);
  client_->Fill(10, 10, 8, 8, 0xffffff);
  client_->Sync();
  AcquiredFrame image = desktop_->Acquire(1000, SystemCounter());
  ASSERT_EQ(image.result, AcquireResult::kDesktopImage);
  // Drawn after the damage was taken, before the grab: the grab shows it.
  client_->Fill(500, 300, 16, 16, 0x00ff00);
  client_->Sync();
  ASSERT_TRUE(desktop_->Grab(bgra_, &image));
  const std::uint8_t* pixel = &bgra_[(300 * kW + 500) * 4];
  EXPECT_EQ(pixel[1], 0xff);
  EXPECT_TRUE(Covers(image.dirty, {500, 300, 516, 316}));
  // And the damage went back to the server: the next image covers it again.
  AcquiredFrame next = desktop_->Acquire(1000, SystemCounter());
  ASSERT_EQ(next.result, AcquireResult::kDesktopImage);
  EXPECT_TRUE(Covers(next.dirty, {500, 300, 516, 316}));
}

TEST(CompositePremultiplied, BlendsClipsAndKeepsItsBounds) {
  // A 2 x 2 pointer: opaque red, half-transparent premultiplied white,
  // transparent, opaque blue.
  const std::vector<unsigned long> argb = {0xffff0000ul, 0x80808080ul, 0x00000000ul, 0xff0000fful};
  struct Case {
    int x, y;
    std::vector<int> changed;  // indices of pixels of a 4 x 4 picture that change
  } cases[] = {
      {0, 0, {0, 1, 5}}, {2, 2, {10, 11, 15}}, {3, 3, {15}},  {-1, -1, {0}}, {4, 0, {}},
      {0, 4, {}},        {-1, 3, {12}},        {-256, 0, {}}, {-255, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    std::vector<std::uint8_t> picture(4 * 4 * 4, 0x40);
    CompositePremultiplied(picture, 4, 4, argb, 2, 2, c.x, c.y);
    std::vector<int> changed;
    for (int i = 0; i < 16; ++i)
      if (picture[i * 4] != 0x40 || picture[i * 4 + 1] != 0x40 || picture[i * 4 + 2] != 0x40)
        changed.push_back(i);
    EXPECT_EQ(changed, c.changed);
  }
  // The blend: source + destination x (255 - alpha) / 255, rounded.
  std::vector<std::uint8_t> picture(4 * 4 * 4, 0x40);
  CompositePremultiplied(picture, 4, 4, argb, 2, 2, 0, 0);
  EXPECT_EQ(std::vector<std::uint8_t>(picture.begin(), picture.begin() + 3),
            (std::vector<std::uint8_t>{0x00, 0x00, 0xff}));  // opaque red over grey
  EXPECT_EQ(std::vector<std::uint8_t>(picture.begin() + 4, picture.begin() + 7),
            (std::vector<std::uint8_t>{0x80 + 32, 0x80 + 32, 0x80 + 32}));  // 64 x 127 / 255
}

}  // namespace
}  // namespace nativecapture
