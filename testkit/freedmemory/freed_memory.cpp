#include "testkit/freedmemory/freed_memory.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace testkit {
namespace {

// Fixed storage: the hooks below must not allocate. The marker is read by
// whichever thread frees a block (threads a test did not join among them), so
// it is only touched under gMarkerMu.
constexpr std::size_t kMaxMarker = 64;
std::mutex gMarkerMu;
std::uint8_t gMarker[kMaxMarker];
std::size_t gMarkerSize = 0;
std::atomic<bool> gWatching{false};
std::atomic<std::size_t> gUnwiped{0};

// Every block starts zeroed over its whole usable size: a block reuses heap
// that an earlier one left, and the allocator's usable size runs past what
// the new owner writes, so stale bytes of a block freed before the watch
// (the test's own copies of the marker among them) would otherwise count
// against whatever code frees the new block.
void* Allocate(std::size_t size) {
  if (void* p = std::malloc(size ? size : 1)) {
    std::memset(p, 0, malloc_usable_size(p));
    return p;
  }
  throw std::bad_alloc();
}

void Release(void* p) noexcept {
  if (p == nullptr) return;
  if (gWatching.load(std::memory_order_acquire)) {
    std::size_t size = malloc_usable_size(p);
    std::lock_guard lock(gMarkerMu);
    if (gMarkerSize >= 8 && size >= gMarkerSize && memmem(p, size, gMarker, gMarkerSize) != nullptr)
      gUnwiped.fetch_add(1, std::memory_order_relaxed);
  }
  std::free(p);
}

}  // namespace

FreedMemoryWatch::FreedMemoryWatch(base::ByteView marker) {
  std::size_t size = std::min(marker.size(), kMaxMarker);
  {
    std::lock_guard lock(gMarkerMu);
    gMarkerSize = size;
    std::memcpy(gMarker, marker.data(), size);
  }
  gUnwiped.store(0);
  gWatching.store(size >= 8, std::memory_order_release);
}

FreedMemoryWatch::~FreedMemoryWatch() { Stop(); }

void FreedMemoryWatch::Stop() { gWatching.store(false, std::memory_order_release); }

std::size_t FreedMemoryWatch::Unwiped() const { return gUnwiped.load(); }

}  // namespace testkit

void* operator new(std::size_t size) { return testkit::Allocate(size); }
void* operator new[](std::size_t size) { return testkit::Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept { testkit::Release(p); }
void operator delete[](void* p) noexcept { testkit::Release(p); }
void operator delete(void* p, std::size_t) noexcept { testkit::Release(p); }
void operator delete[](void* p, std::size_t) noexcept { testkit::Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { testkit::Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { testkit::Release(p); }
