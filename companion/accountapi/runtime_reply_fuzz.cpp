// Feeds arbitrary answers to the reply readers of the customer runtime and
// installation requests. The first byte picks the operation, the second the
// status; the rest is the body. Properties: an accepted reply repeats the
// request's identifier and carries exactly the value of its operation; a
// refusal is either a status word listed for that very status or the one
// authentication error.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "companion/accountapi/customer_runtime.h"
#include "companion/accountapi/installation_transport.h"
#include "companion/cspwire/text.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"

using fuzzsupport::Require;

namespace {

constexpr std::string_view kID = "0f8e6a52-3c1d-4b7e-9a05-6d2c8e1f4b93";
constexpr std::array<std::string_view, 5> kOperations = {"service-grant", "reserve", "commit",
                                                         "renew", "release"};
constexpr std::array<int, 9> kStatuses = {200, 400, 401, 403, 404, 409, 410, 429, 503};

std::string Reply(std::string_view member, std::string_view value) {
  return R"({"version":1,"operation_id":")" + std::string(kID) + R"(",")" + std::string(member) +
         R"(":")" + std::string(value) + R"("})";
}

// A reservation and a grant of 200 replies at the body bound and one byte
// past it, and with their tokens at the longest and one past; each seed is
// checked to be what its name says.
void WriteSeeds(fuzzsupport::Seeds& seeds) {
  using fuzzsupport::SpacedTo;
  constexpr std::uint8_t kReserve = 1, kGrant = 0, kOK = 0;
  auto reserve = [](const std::string& body) {
    return bool(accountapi::decodeCustomerRuntimeReply("reserve", kID, 200, base::AsBytes(body)));
  };
  auto grant = [](const std::string& body) {
    return bool(accountapi::decodeInstallationGrant(kID, base::AsBytes(body)));
  };
  const std::string reservation = Reply("reservation", "rsv.1");
  const std::string grantReply = Reply("grant", "grant.1");
  const struct {
    const char* name;
    std::uint8_t operation;
    std::string body;
    bool accepted;
  } rows[] = {
      {"reserve-at-bound", kReserve, SpacedTo(reservation, accountapi::kMaxRuntimeBody), true},
      {"reserve-past-bound", kReserve, SpacedTo(reservation, accountapi::kMaxRuntimeBody + 1),
       false},
      {"reserve-longest-token", kReserve,
       Reply("reservation", std::string(accountapi::kMaxRuntimeToken, 'r')), true},
      {"reserve-token-past-longest", kReserve,
       Reply("reservation", std::string(accountapi::kMaxRuntimeToken + 1, 'r')), false},
      {"grant-at-bound", kGrant, SpacedTo(grantReply, accountapi::kMaxRuntimeBody), true},
      {"grant-past-bound", kGrant, SpacedTo(grantReply, accountapi::kMaxRuntimeBody + 1), false},
      {"grant-longest", kGrant, Reply("grant", std::string(accountapi::kMaxInstallationGrant, 'g')),
       true},
      {"grant-past-longest", kGrant,
       Reply("grant", std::string(accountapi::kMaxInstallationGrant + 1, 'g')), false},
  };
  for (const auto& row : rows) {
    Require((row.operation == kReserve ? reserve(row.body) : grant(row.body)) == row.accepted,
            row.name);
    base::Bytes seed{row.operation, kOK};
    seed.insert(seed.end(), row.body.begin(), row.body.end());
    seeds.Add(row.name, seed);
  }
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Input in(data, size);
  const std::string_view operation = kOperations[in.Byte() % kOperations.size()];
  const int status = kStatuses[in.Byte() % kStatuses.size()];
  const base::ByteView body = in.Rest();

  if (operation == "service-grant") {
    if (status == 200) {
      auto grant = accountapi::decodeInstallationGrant(kID, body);
      // A grant is longer than a runtime token may be: 1 to 8192 of "!".."~".
      if (grant)
        Require(!grant->empty() && grant->size() <= accountapi::kMaxInstallationGrant &&
                    std::all_of(grant->begin(), grant->end(),
                                [](char c) { return c >= '!' && c <= '~'; }),
                "grant text");
      else
        Require(base::Is(grant.error(), accountapi::ErrAuthenticationRejected), "grant refusal");
      return 0;
    }
    base::Error err = accountapi::installationStatus(status, body);
    const auto* typed = base::As<accountapi::RuntimeStatusError>(err);
    Require(typed ? typed->Status == status : base::Is(err, accountapi::ErrAuthenticationRejected),
            "installation status");
    return 0;
  }

  auto reply = accountapi::decodeCustomerRuntimeReply(operation, kID, status, body);
  if (!reply) {
    const auto* typed = base::As<accountapi::RuntimeStatusError>(reply.error());
    Require(typed ? status != 200 && typed->Status == status
                  : base::Is(reply.error(), accountapi::ErrAuthenticationRejected),
            "runtime refusal");
    return 0;
  }
  Require(status == 200 && !body.empty() && body.size() <= accountapi::kMaxRuntimeBody,
          "accepted within bounds");
  Require(reply->Version == 1 && reply->OperationID == kID, "identifier repeated");
  if (operation == "release") {
    Require(reply->Release && reply->Release->Generation >= 1 &&
                reply->Release->OccupiedUntilS >= 1 &&
                reply->Release->OccupiedUntilS <= accountapi::kMaxOccupiedUntilS &&
                cspwire::CanonicalUUID(reply->Release->LeaseID),
            "release values");
  } else if (operation == "reserve") {
    Require(accountapi::runtimeToken(reply->Reservation) && reply->Lease.empty() && !reply->Release,
            "reservation");
  } else {
    Require(accountapi::runtimeToken(reply->Lease) && reply->Reservation.empty() && !reply->Release,
            "lease");
  }
  return 0;
}
