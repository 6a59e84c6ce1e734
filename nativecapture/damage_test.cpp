#include "nativecapture/damage.h"

#include <gtest/gtest.h>

#include <vector>

namespace nativecapture {
namespace {

FrameDamage Valid(std::vector<DamageRect> dirty, std::uint32_t moves = 0) {
  return FrameDamage{std::move(dirty), moves, true};
}

TEST(DamageHint, AllOrNothing) {
  struct Case {
    const char* name;
    FrameDamage damage;
    int w, h;
    std::string want;
  };
  const std::vector<DamageRect> nine(9, DamageRect{0, 0, 1, 1});
  std::vector<DamageRect> eight(8, DamageRect{0, 0, 1, 1});
  const Case cases[] = {
      {"one square", Valid({{16, 24, 40, 48}}), 64, 64, "XQS_DAMAGE=16,24,24,24"},
      {"one move", Valid({{16, 24, 40, 48}}, 1), 64, 64, ""},
      {"right edge outside", Valid({{16, 24, 65, 48}}), 64, 64, ""},
      {"bottom edge outside", Valid({{16, 24, 40, 65}}), 64, 64, ""},
      {"negative left", Valid({{-1, 24, 40, 48}}), 64, 64, ""},
      {"negative top", Valid({{16, -1, 40, 48}}), 64, 64, ""},
      {"zero width", Valid({{16, 24, 16, 48}}), 64, 64, ""},
      {"negative height", Valid({{16, 24, 40, 20}}), 64, 64, ""},
      {"invalid metadata", FrameDamage{{{16, 24, 40, 48}}, 0, false}, 64, 64, ""},
      {"no rectangles", Valid({}), 64, 64, ""},
      {"eight small", Valid(eight), 64, 64,
       "XQS_DAMAGE=0,0,1,1;0,0,1,1;0,0,1,1;0,0,1,1;0,0,1,1;0,0,1,1;0,0,1,1;0,0,1,1"},
      {"nine small", Valid(nine), 64, 64, ""},
      {"two identical 40 %", Valid({{0, 0, 10, 4}, {0, 0, 10, 4}}), 10, 10, ""},
      {"exactly 60 %", Valid({{0, 0, 10, 5}, {0, 5, 10, 6}}), 10, 10,
       "XQS_DAMAGE=0,0,10,5;0,5,10,1"},
      {"one pixel over 60 %", Valid({{0, 0, 10, 5}, {0, 5, 10, 6}, {9, 9, 10, 10}}), 10, 10, ""},
      {"a bad rectangle after good ones", Valid({{0, 0, 2, 2}, {4, 4, 3, 6}}), 10, 10, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(damageHint(c.damage, c.w, c.h), c.want) << c.name;
}

TEST(ReadFrameDamage, LargerThanTheMetadataBoundIsInvalid) {
  const std::vector<DamageRect> most(16'384, DamageRect{1, 2, 3, 4});
  FrameDamage at = readFrameDamage(most, 0);
  EXPECT_TRUE(at.valid);
  EXPECT_EQ(at.dirty, most);

  const std::vector<DamageRect> over(16'385, DamageRect{1, 2, 3, 4});
  FrameDamage above = readFrameDamage(over, 0);
  EXPECT_FALSE(above.valid);
  EXPECT_TRUE(above.dirty.empty());

  // Moved rectangles count 24 bytes each: 16 383 dirty ones and one move exceed it.
  EXPECT_FALSE(readFrameDamage(std::span(most).first(16'383), 1).valid);
  FrameDamage moved = readFrameDamage(std::span(most).first(2), 3);
  EXPECT_TRUE(moved.valid);
  EXPECT_EQ(moved.moveCount, 3u);
  EXPECT_EQ(damageHint(moved, 64, 64), "");
  EXPECT_TRUE(readFrameDamage({}, 0).valid);
}

}  // namespace
}  // namespace nativecapture
