// Damage tags: which parts of a frame may differ from the stream's previous
// frame.
//
// A capture source reports a frame's changed region as `FrameDamage` (dirty
// rectangles and how many moved rectangles it saw); `damageHint` turns that
// into the frame line's tag "XQS_DAMAGE=l,t,w,h[;l,t,w,h...]" with one to eight
// rectangles, or into nothing. The rule is all or nothing: one refused
// rectangle and the frame carries no tag at all, which is always safe (a frame
// without a tag says nothing about what changed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace nativecapture {

// Edges in surface pixels; right and bottom are exclusive.
struct DamageRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const DamageRect&, const DamageRect&) = default;
};

// The damage metadata of one frame.
struct FrameDamage {
  std::vector<DamageRect> dirty;  // in the order the source gave them
  std::uint32_t moveCount = 0;    // moved rectangles reported
  bool valid = false;             // whether the metadata could be read
};

// The largest metadata a frame may carry: 16 bytes per dirty rectangle, 24 per
// moved one. With no moves that is 16 384 dirty rectangles.
inline constexpr std::size_t kMaxFrameMetadataBytes = 262'144;
inline constexpr std::size_t kDirtyRectBytes = 16;
inline constexpr std::size_t kMoveRectBytes = 24;

// A source's region as `FrameDamage`: valid with `dirty` copied in order, or,
// when 16 x dirty + 24 x moves exceeds kMaxFrameMetadataBytes, invalid with no
// rectangles.
FrameDamage readFrameDamage(std::span<const DamageRect> dirty, std::uint32_t moveCount);

// The tag for a W x H frame, or an empty text. Empty unless the metadata is
// valid, no rectangle moved, there are 1 to 8 dirty rectangles, each lies
// inside W x H with a positive width and height, and their areas summed
// (overlaps counted twice) cover at most 60 % of the frame (5 x sum <= 3 x W x H).
std::string damageHint(const FrameDamage& damage, int width, int height);

}  // namespace nativecapture
