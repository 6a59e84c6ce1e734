// What the operation journal's parts (operation_journal.cpp: lookup and
// reservation; operation_journal_transition.cpp: transitions, status,
// cancellation and waiting; operation_journal_recovery.cpp: recovery,
// retention and the inventory queries) share: small record checks.
#pragma once

#include <initializer_list>
#include <memory>
#include <string_view>

#include "companion/attachsupervisor/ids.h"
#include "companion/attachsupervisor/operation_admission.h"
#include "companion/cspsupervisor/operation_record.h"

namespace attachsupervisor::journal_internal {

bool OneOf(std::string_view v, std::initializer_list<std::string_view> values);

bool SameAttachment(const cspsupervisor::AttachmentID& a, const attachsupervisor::AttachmentID& b);

void Release(std::shared_ptr<OperationAdmissionLease>& lease);

}  // namespace attachsupervisor::journal_internal
