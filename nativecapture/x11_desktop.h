// The X display as the capture loop's desktop duplication.
//
// What the loop was designed around, and where it lives on X:
//   display choice      the active RandR 1.5 monitors in the server's order
//   duplication         a Damage object on the root (report non-empty): each
//                       DamageNotify is a new desktop image; XInput2 raw motion
//                       and XFixes cursor notifies on the root are pointer-only
//                       updates
//   AcquireNextFrame    poll on the connection's descriptor, then the queued
//                       events; notifies read together are coalesced into one
//                       image whose present time is when the first was read
//   staging texture     MIT-SHM images of the monitor's size, filled by
//                       XShmGetImage at the monitor's origin; the watchdog and
//                       the pointer-switch grabs use the same grab. A caller's
//                       picture made by NewPicture is such an image itself, so
//                       a grab into it copies nothing
//   dirty rectangles    the damage subtracted into an XFixes region, fetched,
//                       cut to the monitor and moved into its coordinates; X
//                       reports no moved rectangles
//   pointer drawing     XFixesGetCursorImage composited over the picture
//
// The damage is taken (subtracted) when Acquire finds a new image, before the
// grab, so a change made after the grab raises a new notify. A change the
// server makes between taking the damage and the grab is in the grabbed
// picture but not in the damage taken: while dirty rectangles are collected,
// the damage is therefore taken a second time after the grab, added to the
// image's rectangles, and given back to the server (XDamageAdd), so the next
// image covers it too. Round trips per new image: with rectangles, the fetch
// of the damage, the grab and the second fetch; without them, the grab alone
// (the subtract, whose region nobody reads, rides ahead of it, and a change
// made after it raises the next notify).
//
// A lost connection does not end the process: the I/O error handler and the
// exit handler only note it, every Xlib call on the dead connection returns
// at once, and Acquire answers kLost (a grab fails) from then on, so the
// caller ends its run the ordinary way. Protocol errors of the grab are
// recorded and make the grab fail.
//
// One per run, used by the main thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "nativecapture/counter.h"
#include "nativecapture/damage.h"
#include "nativecapture/hresult.h"

namespace nativecapture {

struct MonitorRect {
  int x = 0, y = 0, width = 0, height = 0;
};

enum class AcquireResult { kTimeout, kDesktopImage, kPointerOnly, kLost };

struct AcquiredFrame {
  AcquireResult result = AcquireResult::kTimeout;
  std::int64_t presentTime = 0;   // 0 for a pointer-only update
  std::uint32_t accumulated = 0;  // notifies coalesced; 0 for a pointer-only update
  std::vector<DamageRect> dirty;  // in monitor coordinates
};

class X11Desktop {
 public:
  // Opens the display `name` (empty: the one DISPLAY names); null when that
  // fails.
  static std::unique_ptr<X11Desktop> Open(const std::string& name = "");
  ~X11Desktop();
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  // Chooses monitor `index` of the active monitors; E_INVALIDARG past them.
  HResult ChooseMonitor(int index);
  const MonitorRect& Monitor() const { return monitor_; }

  // Starts the duplication of the chosen monitor: refuses (E_INVALIDARG) a
  // root that is not 24-bit TrueColor with masks ff0000, ff00, ff at 32 bits
  // per pixel; E_FAIL when an extension is missing or the shared image cannot
  // be made. The first Acquire then reports the whole monitor as new.
  HResult StartDuplication();

  // Whether the images' dirty rectangles are collected (on at start). Off,
  // AcquiredFrame::dirty stays empty but for the first image, and a new
  // image costs one round trip, its grab.
  void CollectDirtyRectangles(bool on);

  // Waits at most `timeoutMs` for the next update; kLost once the connection
  // is gone.
  AcquiredFrame Acquire(int timeoutMs, const Counter& counter);

  // A W x H x 4 picture in memory shared with the server, valid for the
  // desktop's life; empty when none can be made.
  std::span<std::uint8_t> NewPicture();

  // Grabs the monitor into `bgra` (W x H x 4 bytes, rows top to bottom): in
  // place when `bgra` is a NewPicture, else through the desktop's own image.
  // With `image`, the damage that arrived meanwhile is added to its dirty
  // rectangles (see above). False when the grab failed.
  bool Grab(std::span<std::uint8_t> bgra, AcquiredFrame* image);

  // Whether the connection to the server is gone.
  bool Lost() const;

  // Draws the pointer over `bgra` (premultiplied alpha), clipped to the
  // picture; nothing when the server gives no pointer image or it lies outside.
  void CompositeCursor(std::span<std::uint8_t> bgra);

 private:
  struct State;
  explicit X11Desktop(std::unique_ptr<State> state);
  void TakeDamage(std::vector<DamageRect>& into, bool giveBack);

  std::unique_ptr<State> state_;
  MonitorRect monitor_;
};

// Draws a premultiplied ARGB image (`argb`, one pixel in the low 32 bits of
// each element, `width` x `height`) over a W x H BGRA picture with its top
// left corner at (x, y), clipped. Nothing unless x < W, x > -256, y < H and
// y > -256.
void CompositePremultiplied(std::span<std::uint8_t> bgra, int W, int H,
                            std::span<const unsigned long> argb, int width, int height, int x,
                            int y);

}  // namespace nativecapture
