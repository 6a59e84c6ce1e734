// One local access record, shared by the table's two source files. Not an
// interface of its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "companion/cspcompanionrecords/customer_runtime_application.h"
#include "companion/cspsessionhosts/local_access_table.h"
#include "companion/cspsessionhosts/session_host_runtime.h"

namespace cspsessionhosts {

struct localAccessTable::record {
  cspcompanionrecords::LocalAccessKey key;
  std::shared_ptr<cspcompanionrecords::customerRuntimeAdmission> customer;  // compared by identity
  std::optional<csplocalaccess::PresentationCard> card;
  csplocalaccess::Session access;
  base::WallTime commitBy;
  bool committed = false;
  attachsupervisor::ChannelKey handle;  // all zero while unbound
  attachsupervisor::ChannelID channel;
  bool direct = false;
  std::string mobileStream;
  std::weak_ptr<localMediaHandover> handover;  // the pending one, if any
  std::function<base::WallTime()> now;         // the record's own clock

  bool bound() const { return !handle.IsZero(); }
};

// The key as the table's map orders it.
std::string localAccessMapKey(const cspcompanionrecords::LocalAccessKey& key);
// The application layer's form of a supervisor snapshot.
cspapplication::BindingSnapshot localAccessApplicationSnapshot(
    const attachsupervisor::BindingSnapshot& s);
// Equal once slot and generation are ignored.
bool sameAttachmentGrant(const cspcompanionrecords::LocalAccessKey& a,
                         const cspcompanionrecords::LocalAccessKey& b);
std::int64_t localAccessMillis(base::WallTime t);

}  // namespace cspsessionhosts
