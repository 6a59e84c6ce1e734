// The change channel of testkit's fake programs (qs-fake-registry,
// qs-fake-relay): a test sends a change a line on the program's standard
// input and reads its answer a line on standard output.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace testkit {

// Applies each line of standard input with `apply` and prints its answer,
// until one of `stopSignals` (which the caller has blocked) arrives; the end
// of standard input stops the program as SIGTERM does. Returns then, and from
// then on no change is applied, so the caller may take down what `apply`
// works on. The reader is never joined: it may wait on input for ever.
inline void ServeChangesUntilStopped(const sigset_t& stopSignals,
                                     std::function<std::string(const std::string&)> apply) {
  struct stopping {
    std::mutex mu;
    bool stopped = false;
  };
  auto state = std::make_shared<stopping>();
  std::thread([apply = std::move(apply), state] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::string answer;
      {
        std::lock_guard lock(state->mu);
        if (state->stopped) return;
        answer = apply(line);
      }
      std::printf("%s\n", answer.c_str());
      std::fflush(stdout);
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
  int signal = 0;
  sigwait(&stopSignals, &signal);
  std::lock_guard lock(state->mu);
  state->stopped = true;
}

}  // namespace testkit
