// What the supervisor needs of its durable side. The vault implementation is
// VaultPersistence (vault_persistence.h); the companion runtime passes one
// object as both the consent and the journal persistence.
//
// Lock order: the supervisor calls these with its own consent or journal lock
// held; an implementation's lock is inner to them and calls nothing back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspenroll/records.h"
#include "companion/cspsupervisor/consent_records.h"
#include "companion/cspsupervisor/operation_record.h"
#include "companion/cspsupervisor/prepared_route_set.h"

namespace cspsupervisor {

class ConsentPersistence {
 public:
  virtual ~ConsentPersistence() = default;

  // Makes the encoded record (exactly these bytes) and its "authorized" audit
  // durable in one commit, or nothing. A second record for the same attachment
  // and boot generation is refused.
  virtual base::Error CommitConsent(const ConsentRecord& record, base::ByteView encoded,
                                    const Hash32& hash, const ConsentAudit& audit) = 0;

  // Makes the "denied" audit durable, or nothing.
  virtual base::Error CommitDenial(const ConsentAudit& audit) = 0;
};

struct RegistrationExchange {
  cspenroll::RegistrationResponse Response;
  bool Replayed = false;  // the stored answer to an identical earlier request
};

struct EnrollmentReceipt {
  base::Bytes Receipt;  // the encoded signed AuthorizedReceipt
  Hash32 ReceiptHash{};
  bool Duplicate = false;  // the stored receipt of a repeated upload
};

// The durable steps of an enrollment; the supervisor obtains it from its
// ConsentPersistence (dynamic_cast). Each step is one commit or nothing; the
// steps a controller may repeat after a lost answer return the stored result.
class EnrollmentPersistence {
 public:
  virtual ~EnrollmentPersistence() = default;

  virtual base::Result<EnrollmentReceipt> CommitEnrollment(
      const PreparedConsent& prepared, const cspenroll::EnrollmentConsent& consent,
      const cspenroll::RegistrationRequest& request,
      const cspenroll::RegistrationResponse& response, const cspenroll::RegistrationUpload& upload,
      base::ByteView companionPrivate, base::WallTime at) = 0;
  virtual base::Error CommitEnrollmentAck(base::ByteView attachment, base::ByteView boot,
                                          base::ByteView enrollmentID, base::ByteView ack,
                                          base::ByteView confirmationKey, base::WallTime at) = 0;
  virtual base::Error PersistPendingEnrollment(const PreparedConsent& prepared,
                                               const cspenroll::EnrollmentConsent& consent,
                                               base::WallTime at) = 0;
  virtual base::Error PersistPreparedRouteSet(const PreparedConsent& prepared,
                                              const cspenroll::EnrollmentConsent& consent,
                                              const PreparedRouteSet* routes,
                                              base::WallTime at) = 0;
  virtual base::Error PersistPrimaryEndpointWaiting(const PreparedConsent& prepared,
                                                    const cspenroll::EnrollmentConsent& consent,
                                                    const PreparedRouteSet* routes,
                                                    base::ByteView observation,
                                                    base::WallTime at) = 0;
  virtual base::Result<RegistrationExchange> PrepareRegistrationResponse(
      const PreparedConsent& prepared, const cspenroll::EnrollmentConsent& consent,
      const cspenroll::RegistrationRequest& request, base::ByteView serverSetupSecret,
      base::WallTime at) = 0;
};

// The result of a reservation: the stored record of the key when Found, the
// newly written one otherwise.
struct OperationReservation {
  OperationRecord Record;
  bool Found = false;
};

class JournalPersistence {
 public:
  virtual ~JournalPersistence() = default;

  // Writes `record` as the stored record of its operation if the stored one
  // carries exactly `previousVersion` (or, with 0, none is stored).
  virtual base::Error CompareAndSwap(std::uint64_t previousVersion,
                                     const OperationRecord& record) = 0;

  // The stored record of the record's (attachment, idempotency key) with
  // Found; otherwise, when `mayCreate`, writes `record` (Version 1) counted
  // against the attachment's `limit` and returns it.
  virtual base::Result<OperationReservation> ReserveOperation(const OperationRecord& record,
                                                              std::int64_t limit,
                                                              bool mayCreate) = 0;
};

// Implemented by a journal persistence that can hand back every stored
// record; the supervisor obtains it from its JournalPersistence
// (dynamic_cast) and calls it once while it is built.
class operationJournalLoader {
 public:
  virtual ~operationJournalLoader() = default;

  // Every stored record, each valid, sorted by operation ID bytes.
  virtual base::Result<std::vector<OperationRecord>> LoadOperationRecords() = 0;
};

// Implemented by a journal persistence that can give settled operations back;
// the supervisor obtains it from its JournalPersistence (dynamic_cast).
class operationJournalRetention {
 public:
  virtual ~operationJournalRetention() = default;

  // Deletes the journal and index records of every terminal operation whose
  // DeadlineUnixMS lies before `deadlineBeforeMS`, and returns their
  // operation IDs. The quota of an attachment that may still reserve (in this
  // run, or in a later one that restores it from its stored credentials)
  // keeps its count, so its lifetime limit only grows; the quota of one that
  // never reserves again may go once none of its records is left. A deleted
  // key is answered as never reserved.
  virtual base::Result<std::vector<OperationID>> DeleteSettledOperations(
      std::int64_t deadlineBeforeMS, base::WallTime now) = 0;

  // The same, except that an "OUTCOME_UNKNOWN" operation (which still blocks
  // a Mobile detach) goes only when its deadline also lies before
  // `outcomeUnknownBeforeMS`. The default gives back by the earlier cutoff.
  virtual base::Result<std::vector<OperationID>> GiveBackSettledOperations(
      std::int64_t deadlineBeforeMS, std::int64_t outcomeUnknownBeforeMS, base::WallTime now) {
    return DeleteSettledOperations(std::min(deadlineBeforeMS, outcomeUnknownBeforeMS), now);
  }
};

}  // namespace cspsupervisor
