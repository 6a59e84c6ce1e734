// A capture output that takes every byte and keeps none, so that a capture
// benchmark times its own work and not a pipe's reader.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "nativecapture/y4m_output.h"

namespace bench {

class DroppingY4MOutput final : public nativecapture::Y4MOutput {
 public:
  bool Print(std::string_view) override { return true; }
  std::size_t Write(std::span<const std::uint8_t> b) override {
    benchmark::DoNotOptimize(b.data());
    return b.size();
  }
  bool Flush() override { return true; }
};

}  // namespace bench
