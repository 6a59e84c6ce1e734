// Errors as values.
//
// An Error is either "no error" (the default) or a chain of nodes. Each node has
// a message and may wrap a cause. A fixed error value (a FixedError global, or
// an Error made with Error::Fixed) has an identity: Is() finds it anywhere in a
// chain, however deeply it was wrapped or joined. A typed error carries a detail
// object derived from ErrorDetail, which As<T>() finds in a chain.
//
//   inline const base::FixedError ErrClosed{"portable vault is closed"};
//   base::Error err = base::Wrap(ErrClosed, "vault commit failed");
//   err.Message()                  -> "vault commit failed: portable vault is closed"
//   base::Is(err, ErrClosed)       -> true
//
// Errors are immutable and cheap to copy (one shared pointer).
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Base class of typed error details. Message() is the text the error shows.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  virtual std::string Message() const = 0;
};

class Error {
 public:
  // No error.
  Error() = default;

  // A fixed error value with its own identity. Keep it in a global and compare
  // with Is(); two Fixed() calls with the same text are different errors.
  static Error Fixed(std::string_view text);

  // A new error with the given text and no identity worth comparing against.
  static Error New(std::string_view text);

  // A typed error: its message is detail->Message(); As<T>() finds it.
  static Error Typed(std::shared_ptr<const ErrorDetail> detail);
  // The same, keeping `cause` in its chain (for Is/As and Cause()) without
  // showing it: a typed error that also counts as a fixed value.
  static Error Typed(std::shared_ptr<const ErrorDetail> detail, const Error& cause);

  // An error that shows `text` only but keeps `cause` in its chain for Is/As.
  static Error Hiding(std::string_view text, const Error& cause);

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // The full text: the node's message followed by ": " and the cause's message
  // for wrapping nodes, or the joined messages separated by new lines.
  std::string Message() const;

  // Only this node's own text, without the cause.
  std::string_view OwnText() const;

  // The wrapped cause (no error when there is none).
  Error Cause() const;

  // This node's own detail, or nullptr (the chain is not searched).
  const ErrorDetail* OwnDetail() const;

  // True when both hold the same node (identity, not text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  friend Error Wrap(const Error& cause, std::string_view text);
  friend Error Join(std::vector<Error> errors);
  friend bool Is(const Error& err, const Error& target);
  friend const ErrorDetail* FindDetail(const Error& err, bool (*match)(const ErrorDetail*));

  std::shared_ptr<const Node> node_;
};

// Wraps `cause`: Message() becomes "<text>: <cause message>". A no-error cause
// gives an error with just `text`.
Error Wrap(const Error& cause, std::string_view text);

// Joins several errors; no-error entries are dropped. No error when none is left;
// the error itself when one is left.
Error Join(std::vector<Error> errors);

// True when `target` appears anywhere in err's chain (through wrapping, hiding
// and joining). Is(x, Error()) is true only for no error.
bool Is(const Error& err, const Error& target);

// Finds the first detail in err's chain that `match` accepts.
const ErrorDetail* FindDetail(const Error& err, bool (*match)(const ErrorDetail*));

// The first detail of type T in err's chain, or nullptr.
template <typename T>
const T* As(const Error& err) {
  return static_cast<const T*>(
      FindDetail(err, [](const ErrorDetail* d) { return dynamic_cast<const T*>(d) != nullptr; }));
}

// A fixed error kept in a global, made at compile time. A header's error values
// are FixedError globals: they cost nothing to start, in every unit that
// includes them, where an Error global would be built (and destroyed) by each.
// A FixedError stands for one Error, made on its first use and kept for the
// life of the process; it converts to that Error wherever one is taken, and
// `&ErrX` is that Error's address, so tables of `const Error*` hold it too.
// Two FixedErrors with the same text are different errors.
//
// Only for globals (namespace scope or static members): a local made from text
// would leave its Error behind. Copies refer to their global.
class FixedError {
 public:
  consteval explicit FixedError(std::string_view text) : text_(text) {}
  // A copy (a lambda's or a ternary's value) stands for the same Error.
  FixedError(const FixedError& other)
      : text_(other.text_), origin_(std::addressof(other.origin())) {}
  FixedError& operator=(const FixedError&) = delete;

  // The Error this value stands for; the same one on every call.
  const Error& error() const noexcept {
    const FixedError& own = origin();
    const Error* made = own.error_.load(std::memory_order_acquire);
    return made != nullptr ? *made : own.make();
  }
  operator const Error&() const noexcept { return error(); }
  const Error* operator&() const noexcept { return &error(); }

  std::string Message() const { return error().Message(); }
  std::string_view OwnText() const { return error().OwnText(); }

 private:
  const FixedError& origin() const { return origin_ != nullptr ? *origin_ : *this; }
  // Never throws: a value that cannot be made ends the program, as a global
  // that failed to build at start did.
  const Error& make() const noexcept;

  std::string_view text_;
  const FixedError* origin_ = nullptr;
  mutable std::atomic<const Error*> error_{nullptr};
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string_view text) {
  return std::unexpected<Error>(Error::New(text));
}

// GoogleTest and stream printing.
void PrintTo(const Error& err, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const Error& err);
inline void PrintTo(const FixedError& err, std::ostream* os) { PrintTo(err.error(), os); }

}  // namespace base
