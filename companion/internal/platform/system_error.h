// System call failures as errors.
//
// A SystemError carries the failed operation's name and its errno value, so a
// caller that must react to one condition (EEXIST, ENOENT, ELOOP) finds it with
// ErrnoOf() through any wrapping, while the message stays readable:
// "mkdirat: File exists".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

class SystemError : public base::ErrorDetail {
 public:
  SystemError(std::string operation, int code) : operation_(std::move(operation)), code_(code) {}
  int code() const { return code_; }
  const std::string& operation() const { return operation_; }
  std::string Message() const override;

 private:
  std::string operation_;
  int code_;
};

// A typed error for `operation` failing with `code` (an errno value).
base::Error SystemFailure(std::string_view operation, int code);

// The same with the current errno.
base::Error LastSystemFailure(std::string_view operation);

// The errno value of the first SystemError in err's chain, 0 when there is none.
int ErrnoOf(const base::Error& err);

}  // namespace platform
