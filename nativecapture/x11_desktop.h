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
//   staging texture     one MIT-SHM image of the monitor's size, filled by
//                       XShmGetImage at the monitor's origin; the watchdog and
//                       the pointer-switch grabs use the same grab
//   dirty rectangles    the damage subtracted into an XFixes region, fetched,
//                       cut to the monitor and moved into its coordinates; X
//                       reports no moved rectangles
//   pointer drawing     XFixesGetCursorImage composited over the picture
//
// The damage is taken before the grab, so a change made after the grab
// raises a new notify. A change the server makes between taking the damage
// and the grab is in the grabbed picture but not in the damage taken: the
// damage is therefore taken a second time after the grab, added to the
// image's rectangles, and given back to the server (XDamageAdd), so the next
// image covers it too.
//
// A lost connection ends the process: the I/O error handler writes
// "native capture error 0x887a0026" and exits with status 5. Protocol errors
// of the grab are recorded and make the grab fail.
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

enum class AcquireResult { kTimeout, kDesktopImage, kPointerOnly };

struct AcquiredFrame {
  AcquireResult result = AcquireResult::kTimeout;
  std::int64_t presentTime = 0;      // 0 for a pointer-only update
  std::uint32_t accumulated = 0;     // notifies coalesced; 0 for a pointer-only update
  std::vector<DamageRect> dirty;     // in monitor coordinates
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

  // Waits at most `timeoutMs` for the next update.
  AcquiredFrame Acquire(int timeoutMs, const Counter& counter);

  // Grabs the monitor into `bgra` (W x H x 4 bytes, rows top to bottom).
  // With `image`, the damage that arrived meanwhile is added to its dirty
  // rectangles (see above). False when the grab failed.
  bool Grab(std::span<std::uint8_t> bgra, AcquiredFrame* image);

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
