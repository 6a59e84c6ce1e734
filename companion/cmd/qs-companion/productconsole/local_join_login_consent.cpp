#include "companion/cmd/qs-companion/productconsole/local_join_login_consent.h"

#include <algorithm>
#include <chrono>
#include <streambuf>

#include "companion/cmd/qs-companion/productconsole/local_access_choice.h"
#include "companion/cmd/qs-companion/productconsole/local_product_dialog.h"
#include "companion/csplocalaccess/dialog.h"
#include "companion/cspsessionhosts/maintenance_matchers.h"

namespace productconsole {
namespace {

using csplocalaccess::ErrDialogDataRejected;

constexpr std::size_t kReplayLineLimit = 4096;

// The approval words a person would have typed, served line by line; a line
// longer than the reader's buffer is refused as a console read would be.
class replayedLines final : public productLineReader {
 public:
  explicit replayedLines(std::string text) : text_(std::move(text)) {}
  productConsoleLine ReadString(char delimiter) override {
    if (delimiter != '\n') return {"", ErrPromptUnavailable};
    if (at_ >= text_.size()) return {"", base::ErrEOF};
    const auto end = text_.find('\n', at_);
    const std::size_t stop = end == std::string::npos ? text_.size() : end + 1;
    if (stop - at_ > kReplayLineLimit) return {"", ErrPromptUnavailable};
    std::string line = text_.substr(at_, stop - at_);
    at_ = stop;
    return {std::move(line), end == std::string::npos ? base::ErrEOF : base::Error()};
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

// Swallows what the replayed confirmation writes.
class discardBuffer final : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

cspcompanionrecords::MaintenanceInstant grantInstant(base::WallTime t) {
  const auto ms = t.UnixMillis();
  if (t.IsZero() || !ms) return {};
  return cspcompanionrecords::MaintenanceInstant(std::chrono::milliseconds(*ms));
}

bool allZero(const cspsessionhosts::Hash32& h) {
  return std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0; });
}

// Whole milliseconds from `now` to `until` (negative when before).
std::int64_t windowMillis(base::WallTime now, base::WallTime until) {
  const auto a = now.UnixMillis();
  const auto b = until.UnixMillis();
  if (!a || !b) return -1;
  return *b - *a;
}

ProductJoinConsent replayJoin(const base::Context& ctx, base::WallTime now,
                              base::WallTime authorizedUntil,
                              const cspsessionhosts::JoinConsentPrompt& prompt) {
  replayedLines lines(productJoinApproval(prompt));
  discardBuffer sink;
  std::ostream discarded(&sink);
  return confirmProductJoin(ctx, &lines, discarded, now, authorizedUntil, prompt);
}

// The fields both a new join and a login put on the access request.
base::Result<csplocalaccess::DialogRequest> accessRequest(
    const std::shared_ptr<cspsessionhosts::LocalAccessSelection>& selection, int others,
    base::WallTime now, base::WallTime authorizedUntil, base::WallTime accessExpiry) {
  auto request = productAccessRequest(selection, others);
  if (!request) return request;
  if (!accessExpiry.IsZero()) request->AccessExpiry = accessExpiry;
  request->MaximumAccessMs = windowMillis(now, authorizedUntil);
  return request;
}

ProductJoinConsent refused(const base::Error& err) { return {{}, {}, false, err}; }

}  // namespace

std::string productJoinApproval(const cspsessionhosts::JoinConsentPrompt& prompt) {
  std::string lines;
  if (prompt.Cooperative) lines += std::string(kAddSecondControllerWord) + "\n";
  lines += prompt.Reconciliation ? "RECONCILE\n" : "JOIN\n";
  return lines;
}

ProductJoinConsent confirmProductJoinInteractive(
    const base::Context& ctx, productLineReader* reader, std::ostream& out, base::WallTime now,
    base::WallTime authorizedUntil, const cspsessionhosts::JoinConsentPrompt& prompt,
    const nativepackage::VerifiedProductNativePackage& pkg) {
  if (prompt.Reconciliation) {
    const auto decision =
        localProductDialog(ctx, productReconciliationPrompt(prompt, authorizedUntil), pkg);
    if (decision.decided && decision.allow) return replayJoin(ctx, now, authorizedUntil, prompt);
    if (decision.decided) return {};
    return confirmProductJoin(ctx, reader, out, now, authorizedUntil, prompt);
  }

  const auto& candidate = prompt.Candidate;
  if (!allZero(candidate.AttachmentID) || !allZero(candidate.ConsentRecordHash) ||
      !cspsessionhosts::maintenanceProductCandidateMatches(
          grantInstant(now), grantInstant(authorizedUntil),
          cspsessionhosts::kMaintenanceJoinProfile, candidate) ||
      (prompt.Cooperative &&
       !cspsessionhosts::MaintenanceProductCooperativePromptMatches(prompt.Cooperative, candidate)))
    return refused(ErrDialogDataRejected);
  auto request = accessRequest(prompt.Access, prompt.OtherConnections, now, authorizedUntil,
                               candidate.AuthorizationExpiry);
  if (!request) return refused(request.error());
  request->ComparisonCode = prompt.SAS;
  request->Card = csplocalaccess::Clone(prompt.Card);
  if (!prompt.Offer.ExpiresAt.IsZero())
    request->InvitationExpiry =
        base::WallTime::FromUnixNanosFloor(prompt.Offer.ExpiresAt.UnixNanos());
  auto chosen = chooseProductLocalAccess(ctx, reader, out, prompt.Access, *request, pkg);
  if (!chosen) return refused(chosen.error());
  if (!*chosen) return {};
  return replayJoin(ctx, now, authorizedUntil, prompt);
}

std::tuple<bool, base::Error> confirmProductLoginInteractive(
    const base::Context& ctx, productLineReader* reader, std::ostream& out, base::WallTime now,
    base::WallTime authorizedUntil, const cspsessionhosts::LoginConsentPrompt& prompt,
    const nativepackage::VerifiedProductNativePackage& pkg) {
  const auto& candidate = prompt.Candidate;
  if (allZero(candidate.AttachmentID) || allZero(candidate.ConsentRecordHash) ||
      !cspsessionhosts::maintenanceProductCandidateMatches(
          grantInstant(now), grantInstant(authorizedUntil),
          cspsessionhosts::kMaintenanceLoginProfile, candidate) ||
      (prompt.Cooperative &&
       !cspsessionhosts::MaintenanceProductCooperativePromptMatches(prompt.Cooperative, candidate)))
    return {false, ErrDialogDataRejected};
  auto request = accessRequest(prompt.Access, prompt.OtherConnections, now, authorizedUntil,
                               candidate.AuthorizationExpiry);
  if (!request) return {false, request.error()};
  auto chosen = chooseProductLocalAccess(ctx, reader, out, prompt.Access, *request, pkg);
  if (!chosen) return {false, chosen.error()};
  if (!*chosen) return {false, {}};
  replayedLines lines(prompt.Cooperative ? std::string(kAddSecondControllerWord) + "\nLOGIN\n"
                                         : std::string("LOGIN\n"));
  discardBuffer sink;
  std::ostream discarded(&sink);
  return confirmProductLogin(&lines, discarded, now, authorizedUntil, prompt);
}

}  // namespace productconsole
