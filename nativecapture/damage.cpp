#include "nativecapture/damage.h"

#include <fmt/format.h>

namespace nativecapture {
namespace {

constexpr std::size_t kMaxTagRects = 8;

}  // namespace

FrameDamage readFrameDamage(std::span<const DamageRect> dirty, std::uint32_t moveCount) {
  FrameDamage out;
  const std::uint64_t bytes = static_cast<std::uint64_t>(dirty.size()) * kDirtyRectBytes +
                              static_cast<std::uint64_t>(moveCount) * kMoveRectBytes;
  if (bytes > kMaxFrameMetadataBytes) return out;
  out.valid = true;
  out.moveCount = moveCount;
  out.dirty.assign(dirty.begin(), dirty.end());
  return out;
}

std::string damageHint(const FrameDamage& damage, int width, int height) {
  if (!damage.valid || damage.moveCount != 0 || damage.dirty.empty() ||
      damage.dirty.size() > kMaxTagRects)
    return {};
  const std::int64_t limit = 3 * static_cast<std::int64_t>(width) * height;
  std::int64_t area = 0;
  std::string text = "XQS_DAMAGE=";
  for (std::size_t i = 0; i < damage.dirty.size(); ++i) {
    const DamageRect& r = damage.dirty[i];
    const std::int64_t w = static_cast<std::int64_t>(r.right) - r.left;
    const std::int64_t h = static_cast<std::int64_t>(r.bottom) - r.top;
    if (r.left < 0 || r.top < 0 || r.right > width || r.bottom > height || w <= 0 || h <= 0)
      return {};
    area += w * h;
    if (5 * area > limit) return {};
    if (i > 0) text += ';';
    fmt::format_to(std::back_inserter(text), "{},{},{},{}", r.left, r.top, w, h);
  }
  return text;
}

}  // namespace nativecapture
