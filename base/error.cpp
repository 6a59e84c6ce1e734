#include "base/error.h"

namespace base {

struct Error::Node {
  std::string text;
  Error cause;
  bool showCause = false;
  std::shared_ptr<const ErrorDetail> detail;
  std::vector<Error> joined;
};

Error Error::Fixed(std::string_view text) { return New(text); }

const Error& FixedError::make() const noexcept {
  // Threads that meet an unmade value race to make it; one Error wins and the
  // others' are dropped, so every caller sees the same identity.
  auto* made = new Error(Error::Fixed(text_));
  const Error* seen = nullptr;
  if (error_.compare_exchange_strong(seen, made, std::memory_order_acq_rel)) return *made;
  delete made;
  return *seen;
}

Error Error::New(std::string_view text) {
  auto node = std::make_shared<Node>();
  node->text = std::string(text);
  return Error(std::move(node));
}

Error Error::Typed(std::shared_ptr<const ErrorDetail> detail) {
  auto node = std::make_shared<Node>();
  node->text = detail ? detail->Message() : std::string("error");
  node->detail = std::move(detail);
  return Error(std::move(node));
}

Error Error::Typed(std::shared_ptr<const ErrorDetail> detail, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->text = detail ? detail->Message() : std::string("error");
  node->detail = std::move(detail);
  node->cause = cause;
  return Error(std::move(node));
}

Error Error::Hiding(std::string_view text, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->text = std::string(text);
  node->cause = cause;
  return Error(std::move(node));
}

std::string Error::Message() const {
  if (!node_) return "no error";
  if (!node_->joined.empty()) {
    std::string out;
    for (size_t i = 0; i < node_->joined.size(); ++i) {
      if (i) out += '\n';
      out += node_->joined[i].Message();
    }
    return out;
  }
  if (node_->showCause && node_->cause) return node_->text + ": " + node_->cause.Message();
  return node_->text;
}

std::string_view Error::OwnText() const { return node_ ? std::string_view(node_->text) : ""; }

Error Error::Cause() const { return node_ ? node_->cause : Error(); }

const ErrorDetail* Error::OwnDetail() const { return node_ ? node_->detail.get() : nullptr; }

Error Wrap(const Error& cause, std::string_view text) {
  auto node = std::make_shared<Error::Node>();
  node->text = std::string(text);
  node->cause = cause;
  node->showCause = true;
  return Error(std::move(node));
}

Error Join(std::vector<Error> errors) {
  std::vector<Error> kept;
  for (auto& e : errors)
    if (e) kept.push_back(std::move(e));
  if (kept.empty()) return Error();
  if (kept.size() == 1) return kept.front();
  auto node = std::make_shared<Error::Node>();
  node->joined = std::move(kept);
  return Error(std::move(node));
}

bool Is(const Error& err, const Error& target) {
  if (!target.node_) return !err.node_;
  for (const Error* cur = &err; cur->node_; cur = &cur->node_->cause) {
    if (cur->node_ == target.node_) return true;
    for (const auto& j : cur->node_->joined)
      if (Is(j, target)) return true;
  }
  return false;
}

const ErrorDetail* FindDetail(const Error& err, bool (*match)(const ErrorDetail*)) {
  for (const Error* cur = &err; cur->node_; cur = &cur->node_->cause) {
    if (cur->node_->detail && match(cur->node_->detail.get())) return cur->node_->detail.get();
    for (const auto& j : cur->node_->joined)
      if (auto* d = FindDetail(j, match)) return d;
  }
  return nullptr;
}

void PrintTo(const Error& err, std::ostream* os) { *os << err.Message(); }

std::ostream& operator<<(std::ostream& os, const Error& err) { return os << err.Message(); }

}  // namespace base
