#include "filebridge/internal/filetransfer/plan.h"

#include <string_view>
#include <unordered_map>

#include "filebridge/internal/filetransfer/quote.h"

namespace filetransfer {
namespace {

// Relative, non-empty, no leading, doubled or trailing "/", no "." or ".."
// segment, no NUL: the path equals its cleaned form.
bool ValidSourcePath(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

class Planner {
 public:
  Planner(const base::Context& ctx, const NameRules& rules, const Decide& decide)
      : ctx_(ctx), policy_(rules, decide) {}

  // The destination of `path`, empty when skipped.
  base::Result<std::string> Place(const std::string& path) {
    if (!ValidSourcePath(path))
      return base::Fail(
          base::Error::Hiding("invalid source path " + Quote(path), ErrInvalidSourcePath));
    std::string target;
    std::size_t start = 0;
    for (;;) {
      if (ctx_.Done()) return base::Fail(ctx_.Err());
      const std::size_t slash = path.find('/', start);
      const std::size_t end = slash == std::string::npos ? path.size() : slash;
      std::string prefix = path.substr(0, end);
      if (auto it = resolved_.find(prefix); it != resolved_.end()) {
        if (it->second.empty()) return std::string();
        target = it->second;
      } else {
        auto placed =
            PlaceSegment(target, prefix, std::string_view(path).substr(start, end - start));
        if (!placed) return placed;
        resolved_.emplace(std::move(prefix), *placed);
        if (placed->empty()) return std::string();
        target = *std::move(placed);
      }
      if (slash == std::string::npos) return target;
      start = slash + 1;
    }
  }

 private:
  // The destination of one new prefix inside `target`, empty when skipped.
  base::Result<std::string> PlaceSegment(const std::string& target, const std::string& prefix,
                                         std::string_view segment) {
    auto name = policy_.name(ctx_, segment);
    if (!name) {
      if (base::Is(name.error(), errSkip)) return std::string();
      return name;
    }
    auto& owners = folders_[target];
    std::string key = policy_.rules().Key(*name);
    for (int n = 2;; ++n) {
      if (n > kMaxCollisionAttempt) return base::Fail(ErrTooManyCollisions);
      auto owner = owners.find(key);
      if (owner == owners.end() || owner->second == prefix) break;
      std::string candidate = keepBothWithinRules(*name, n, policy_.rules());
      if (candidate.empty()) return base::Fail(ErrKeepBothDoesNotFit);
      Question question{
          "",           "name", std::string(segment), candidate, std::string(kReasonCollision),
          NameChoices()};
      auto decision = policy_.ask(ctx_, question);
      if (!decision) return base::Fail(decision.error());
      if (decision->Action == "cancel") return base::Fail(base::ErrCanceled);
      if (decision->Action == "skip") return std::string();
      name = policy_.name(ctx_, decision->Name.empty() ? candidate : decision->Name);
      if (!name) {
        if (base::Is(name.error(), errSkip)) return std::string();
        return name;
      }
      key = policy_.rules().Key(*name);
    }
    owners.emplace(std::move(key), prefix);
    return target.empty() ? *name : target + "/" + *name;
  }

  const base::Context& ctx_;
  policy policy_;
  std::unordered_map<std::string, std::string> resolved_;  // prefix -> destination, "" skipped
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> folders_;
};

}  // namespace

base::Result<std::vector<std::string>> PlanDestinationNames(const base::Context& ctx,
                                                            std::span<const std::string> paths,
                                                            const NameRules& rules,
                                                            const Decide& decide) {
  if (paths.empty() || paths.size() > kMaxPlanPaths) return base::Fail(ErrPlanSize);
  Planner planner(ctx, rules, decide);
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& path : paths) {
    auto placed = planner.Place(path);
    if (!placed) return base::Fail(placed.error());
    out.push_back(*std::move(placed));
  }
  return out;
}

}  // namespace filetransfer
