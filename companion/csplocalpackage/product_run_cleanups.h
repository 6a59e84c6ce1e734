// cleanupStack: a product connection run's clean-ups, each registered where
// its object is made and run last-first when the stack ends, so a failing
// step leaves nothing of the run behind (within the package; not part of its
// interface).
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace csplocalpackage {

class cleanupStack {
 public:
  cleanupStack() = default;
  cleanupStack(const cleanupStack&) = delete;
  cleanupStack& operator=(const cleanupStack&) = delete;
  ~cleanupStack() {
    while (!steps_.empty()) {
      auto step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }
  void push(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace csplocalpackage
