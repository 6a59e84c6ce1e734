#include "companion/cspstartrequest/records.h"

#include <algorithm>
#include <limits>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/utf8.h"

namespace cspstartrequest {

namespace {

constexpr std::string_view kOperationRefPrefix = "op_";

bool OneOf(std::string_view v, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), v) != words.end();
}

bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Upper(char c) { return c >= 'A' && c <= 'Z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// "^[a-z][a-z0-9_.-]{0,63}$"
bool validWord(std::string_view s) {
  if (s.empty() || s.size() > 64 || !Lower(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) {
    return Lower(c) || Digit(c) || c == '_' || c == '.' || c == '-';
  });
}

bool Len(const base::NullableBytes& b, std::size_t n) { return !b.IsNull() && b.size() == n; }

// The digest input: the request without its digest, keys renumbered.
struct canonicalRequest {
  std::string Domain;
  cspstartrequest::Requester Requester;
  base::NullableBytes IdempotencyKey;
  std::uint64_t GrantVersion = 0;
  base::NullableBytes ConsentRecordHash;
  Options Requested;
  std::uint64_t IssuedAtMS = 0;
  std::uint64_t ExpiresAtMS = 0;
  std::string DeadlineSemantics;

  static constexpr auto CborFields() {
    using cspwire::Field;
    return cspwire::CborRecord(
        Field<&canonicalRequest::Domain>(1), Field<&canonicalRequest::Requester>(2),
        Field<&canonicalRequest::IdempotencyKey>(3), Field<&canonicalRequest::GrantVersion>(4),
        Field<&canonicalRequest::ConsentRecordHash>(5), Field<&canonicalRequest::Requested>(6),
        Field<&canonicalRequest::IssuedAtMS>(7), Field<&canonicalRequest::ExpiresAtMS>(8),
        Field<&canonicalRequest::DeadlineSemantics>(9));
  }
};

// Unix milliseconds from 1 to 2^63-1, or nothing.
std::optional<std::uint64_t> PositiveMillis(base::WallTime t) {
  auto ms = t.UnixMillis();
  if (!ms || *ms < 1) return std::nullopt;
  return static_cast<std::uint64_t>(*ms);
}

}  // namespace

bool terminalState(std::string_view s) {
  return OneOf(s, {kConnected, kRejected, kDenied, kExpired, kCancelled, kFailed, kOutcomeUnknown});
}

bool openState(std::string_view s) { return OneOf(s, {kAwaitingUser, kApproved, kStarting}); }

bool validTransition(std::string_view from, std::string_view to) {
  if (from == kAwaitingUser)
    return OneOf(to, {kApproved, kDenied, kRejected, kExpired, kCancelled});
  if (from == kApproved) return OneOf(to, {kStarting, kCancelled, kFailed});
  if (from == kStarting) return OneOf(to, {kConnected, kFailed, kOutcomeUnknown});
  return false;
}

bool validCode(std::string_view s) {
  if (s.empty() || s.size() > 64 || !Upper(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [](char c) { return Upper(c) || Digit(c) || c == '_'; });
}

std::optional<OperationID> OperationID::FromBytes(base::ByteView b) {
  if (b.size() != 16) return std::nullopt;
  std::array<std::uint8_t, 16> a{};
  std::copy(b.begin(), b.end(), a.begin());
  return OperationID(a);
}

std::string OperationID::String() const {
  return std::string(kOperationRefPrefix) + base::EncodeBase64url(bytes_);
}

base::Result<OperationID> ParseOperationRef(std::string_view text) {
  if (text.size() <= kOperationRefPrefix.size() || !text.starts_with(kOperationRefPrefix))
    return base::Fail(ErrOperationRef);
  auto decoded = base::DecodeBase64urlStrict(text.substr(kOperationRefPrefix.size()), 16);
  if (!decoded) return base::Fail(ErrOperationRef);
  auto id = OperationID::FromBytes(*decoded);
  if (!id) return base::Fail(ErrOperationRef);
  return *id;
}

OperationID randomOperationID(base::Random& random) {
  std::array<std::uint8_t, 16> b{};
  random.Fill(b);
  return OperationID(b);
}

Options CanonicalOptions(const Options& o) {
  Options out = o;
  if (out.Capabilities) std::sort(out.Capabilities->begin(), out.Capabilities->end());
  return out;
}

base::Result<base::Bytes> canonicalRequestEncoding(const Request& r) {
  canonicalRequest c{r.Domain,       r.Requester,         r.IdempotencyKey,
                     r.GrantVersion, r.ConsentRecordHash, r.Requested,
                     r.IssuedAtMS,   r.ExpiresAtMS,       r.DeadlineSemantics};
  return cspwire::Marshal(c);
}

base::Result<std::array<std::uint8_t, 32>> requestDigest(const Request& r) {
  auto encoded = canonicalRequestEncoding(r);
  if (!encoded) return base::Fail(encoded.error());
  return base::crypto::Sha256(*encoded);
}

base::Result<Request> NewRequest(const Requester& requester, base::ByteView idempotencyKey,
                                 std::uint64_t grantVersion, base::ByteView consentRecordHash,
                                 const Options& requested, base::WallTime issuedAt,
                                 base::WallTime expiresAt) {
  auto issued = PositiveMillis(issuedAt);
  auto expires = PositiveMillis(expiresAt);
  if (!issued || !expires || *expires <= *issued) return base::Fail(ErrRequestRejected);
  Request r;
  r.Domain = std::string(kRequestDomain);
  r.Requester = requester;
  r.IdempotencyKey = base::NullableBytes(idempotencyKey);
  r.GrantVersion = grantVersion;
  r.ConsentRecordHash = base::NullableBytes(consentRecordHash);
  r.Requested = CanonicalOptions(requested);
  r.IssuedAtMS = *issued;
  r.ExpiresAtMS = *expires;
  r.DeadlineSemantics = std::string(kDeadlineAcceptBy);
  auto digest = requestDigest(r);
  if (!digest) return base::Fail(digest.error());
  r.CanonicalRequestDigest = base::NullableBytes(base::ByteView(*digest));
  if (!validateRequest(r, issuedAt)) return base::Fail(ErrRequestRejected);
  return r;
}

bool validateOptions(const Options& o) {
  if (o.AuthorizationMode == "bounded") {
    if (o.LifetimeSeconds < 1 || o.LifetimeSeconds > 28800) return false;
  } else if (o.AuthorizationMode == "until_revoked") {
    if (o.LifetimeSeconds != 0) return false;
  } else {
    return false;
  }
  if (!OneOf(o.TargetOS, {"windows", "macos", "linux", "bios", "auto"}) ||
      !OneOf(o.ArtifactSource, {"automatic", "private_usb", "lan", "internet"}) ||
      !OneOf(o.ReturnProfile, {"automatic", "private_usb", "direct_lan", "qs_link"}))
    return false;
  if (o.TargetNetwork.size() > 128 || !base::ValidUTF8(o.TargetNetwork)) return false;
  if (!o.Capabilities || o.Capabilities->empty() || o.Capabilities->size() > 64) return false;
  const std::vector<std::string>& caps = *o.Capabilities;
  for (std::size_t i = 0; i < caps.size(); ++i) {
    if (!validWord(caps[i])) return false;
    if (i > 0 && !(caps[i - 1] < caps[i])) return false;
  }
  return true;
}

bool validateRequester(const Requester& r) {
  return Len(r.AttachmentID, 32) && r.PublicID >= 100000000 && r.PublicID <= 999999999 &&
         !r.DisplayName.empty() && r.DisplayName.size() <= 128 && base::ValidUTF8(r.DisplayName) &&
         Len(r.Fingerprint, 32) && validWord(r.Profile);
}

bool validateRequestStructure(const Request& r) {
  if (r.Domain != kRequestDomain || !validateRequester(r.Requester)) return false;
  if (!Len(r.IdempotencyKey, 32) || !Len(r.CanonicalRequestDigest, 32) ||
      !Len(r.ConsentRecordHash, 32) || r.GrantVersion == 0)
    return false;
  if (!validateOptions(r.Requested)) return false;
  if (r.IssuedAtMS == 0 || r.IssuedAtMS >= r.ExpiresAtMS ||
      r.DeadlineSemantics != kDeadlineAcceptBy ||
      r.ExpiresAtMS - r.IssuedAtMS > kMaxRequestWindowMS)
    return false;
  auto digest = requestDigest(r);
  return digest && std::ranges::equal(*digest, r.CanonicalRequestDigest.view());
}

bool validateRequest(const Request& r, base::WallTime at) {
  auto ms = at.UnixMillis();
  if (!ms || !validateRequestStructure(r)) return false;
  return *ms < 0 || r.ExpiresAtMS >= static_cast<std::uint64_t>(*ms);
}

bool validateRecord(const Record& r) {
  if (r.Domain != kRecordDomain || !Len(r.OperationID, 16)) return false;
  if (r.Request.IssuedAtMS > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      !validateRequest(r.Request, base::WallTime::FromUnixMillis(
                                      static_cast<std::int64_t>(r.Request.IssuedAtMS))))
    return false;
  if (r.Version == 0 || r.UpdatedAtMS == 0 || r.Events.empty() || r.Events.size() > kMaxEvents ||
      r.Events.back().State != r.State)
    return false;
  if (r.Events.size() != r.Version) return false;
  bool approved = false;
  for (std::size_t i = 0; i < r.Events.size(); ++i) {
    const Event& e = r.Events[i];
    if (e.Sequence != i + 1 || e.TimestampMS == 0 || e.State.empty() ||
        (!e.Code.empty() && !validCode(e.Code)))
      return false;
    if (i == 0) {
      if (e.State != kAwaitingUser) return false;
    } else {
      const Event& prev = r.Events[i - 1];
      if (!validTransition(prev.State, e.State) || e.TimestampMS < prev.TimestampMS) return false;
    }
    if (e.State == kApproved) approved = true;
  }
  if (r.HasEffective != approved) return false;
  if (r.HasEffective && !validateOptions(r.Effective)) return false;
  if (OneOf(r.State, {kAwaitingUser, kApproved, kStarting, kConnected}))
    return r.FailureCode.empty();
  return validCode(r.FailureCode);
}

Record cloneRecord(const Record& r) { return r; }

}  // namespace cspstartrequest
