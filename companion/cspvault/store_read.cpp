// Reads, process scopes and Close.
#include <mutex>
#include <set>
#include <shared_mutex>

#include "companion/cspvault/store_internal.h"

namespace cspvault {
namespace {

// The view an open store serves, or the reason it serves none. The caller
// holds mu shared.
base::Result<const VaultView*> ServedView(const StoreState& s) {
  if (s.closed()) return base::Fail(ErrVaultClosed);
  if (s.commitBlocked) return base::Fail(ErrPublicationOutcomeUnknown);
  return s.view.get();
}

// Open and not blocked, read under mu shared; null otherwise.
const VaultView* OpenView(const StoreState* s) {
  if (s == nullptr || s->closed() || s->commitBlocked) return nullptr;
  return s->view.get();
}

// cloneRecordsLocked: copies of the requested records and the ids seen, which
// include the requested ids without a record.
base::Error cloneRecordsLocked(const VaultView& view, std::span<const RecordID> ids,
                               std::size_t bound, std::map<RecordID, LoadedRecord>& out,
                               std::set<RecordID>& seen) {
  for (const RecordID& id : ids) {
    if (AllZero(id)) return ErrReadRecord;
    if (!seen.insert(id).second) continue;
    if (seen.size() > bound) return ErrReadExceedsBound;
    if (auto it = view.records.find(id); it != view.records.end())
      out.emplace(id, cloneLoadedRecord(*it->second));
  }
  return base::Error();
}

}  // namespace

cspvault::Header Store::Header() const {
  const StoreState* s = state_.get();
  if (s == nullptr || InCallback(s)) return {};
  std::shared_lock lock(s->mu);
  if (!OpenView(s)) return {};
  return cloneHeader(s->header);
}

ManifestPlaintext Store::Manifest() const {
  const StoreState* s = state_.get();
  if (s == nullptr || InCallback(s)) return {};
  std::shared_lock lock(s->mu);
  const VaultView* view = OpenView(s);
  return view ? cloneManifest(view->manifest) : ManifestPlaintext{};
}

Digest32 Store::ManifestDigest() const {
  const StoreState* s = state_.get();
  if (s == nullptr || InCallback(s)) return {};
  std::shared_lock lock(s->mu);
  const VaultView* view = OpenView(s);
  return view ? view->manifestDigest : Digest32{};
}

Digest32 Store::HeadDigest() const {
  const StoreState* s = state_.get();
  if (s == nullptr || InCallback(s)) return {};
  std::shared_lock lock(s->mu);
  const VaultView* view = OpenView(s);
  return view ? view->headDigest : Digest32{};
}

std::pair<LoadedRecord, bool> Store::Get(const RecordID& id) const {
  const StoreState* s = state_.get();
  if (s == nullptr || InCallback(s)) return {LoadedRecord{}, false};
  std::shared_lock lock(s->mu);
  const VaultView* view = OpenView(s);
  if (!view) return {LoadedRecord{}, false};
  auto it = view->records.find(id);
  if (it == view->records.end()) return {LoadedRecord{}, false};
  return {cloneLoadedRecord(*it->second), true};
}

base::Result<std::optional<LoadedRecord>> Store::GetChecked(const RecordID& id) const {
  const StoreState* s = state_.get();
  if (AllZero(id)) return base::Fail(ErrReadRecord);
  if (s == nullptr) return base::Fail(ErrVaultClosed);
  if (InCallback(s)) return base::Fail(ErrReentrantCall);
  std::shared_lock lock(s->mu);
  auto view = ServedView(*s);
  if (!view) return base::Fail(view.error());
  auto it = (*view)->records.find(id);
  if (it == (*view)->records.end()) return std::optional<LoadedRecord>();
  return std::optional<LoadedRecord>(cloneLoadedRecord(*it->second));
}

base::Result<std::map<RecordID, LoadedRecord>> Store::GetMany(std::span<const RecordID> ids) const {
  const StoreState* s = state_.get();
  if (s == nullptr || ids.empty() || ids.size() > kMaxGetMany) return base::Fail(ErrBoundedRead);
  std::set<RecordID> wanted;
  for (const RecordID& id : ids) {
    if (AllZero(id)) return base::Fail(ErrReadRecord);
    wanted.insert(id);
  }
  if (InCallback(s)) return base::Fail(ErrReentrantCall);
  std::shared_lock lock(s->mu);
  auto view = ServedView(*s);
  if (!view) return base::Fail(view.error());
  std::map<RecordID, LoadedRecord> out;
  for (const RecordID& id : wanted)
    if (auto it = (*view)->records.find(id); it != (*view)->records.end())
      out.emplace(id, cloneLoadedRecord(*it->second));
  return out;
}

base::Result<CoherentSelectedSnapshot> Store::GetManySelected(
    std::span<const RecordID> ids, std::span<const RecordClass> classes,
    const RecordSelector& selector) const {
  const StoreState* s = state_.get();
  if (s == nullptr || ids.empty() || ids.size() > kMaxSelectedIDs || classes.empty() ||
      classes.size() > kMaxSelectedClasses || !selector)
    return base::Fail(ErrBoundedSelectedRead);
  std::set<ClassKey> classSet;
  for (const RecordClass& c : classes) {
    if (!c.Purpose.Valid() || c.SchemaVersion == 0 || c.SchemaVersion > kMaxUnsigned63)
      return base::Fail(ErrSelectedClass);
    classSet.emplace(c.Purpose.text(), c.SchemaVersion);
  }
  if (InCallback(s)) return base::Fail(ErrReentrantCall);

  std::shared_lock lock(s->mu);
  auto view = ServedView(*s);
  if (!view) return base::Fail(view.error());
  CoherentSelectedSnapshot snapshot;
  std::set<RecordID> seen;
  if (base::Error err =
          cloneRecordsLocked(**view, ids, kMaxSelectedRecords, snapshot.Records, seen))
    return base::Fail(err);

  std::size_t candidates = 0;
  for (const ClassKey& key : classSet) {
    auto members = (*view)->recordClasses.find(key);
    if (members == (*view)->recordClasses.end()) continue;
    for (const RecordID& id : members->second) {
      if (seen.contains(id)) continue;
      if (++candidates > kMaxSelectedCandidates) return base::Fail(ErrCandidateSetBound);
      LoadedRecord copy = cloneLoadedRecord(*(*view)->records.at(id));
      base::Result<bool> take = [&] {
        CallbackScope scope(s);
        return selector(id, copy);
      }();
      if (!take) return base::Fail(take.error());
      if (!*take) continue;
      seen.insert(id);
      if (seen.size() > kMaxSelectedRecords) return base::Fail(ErrGraphBound);
      snapshot.Records.emplace(id, std::move(copy));
    }
  }
  snapshot.Manifest = cloneManifest((*view)->manifest);
  return snapshot;
}

base::Result<std::shared_ptr<ProcessScopeValue>> Store::ProcessScope(
    std::string_view name, const ProcessScopeFactory& factory) const {
  const StoreState* s = state_.get();
  if (s == nullptr || name.empty() || name.size() > kMaxProcessScopeName || !factory)
    return base::Fail(ErrProcessScope);
  if (InCallback(s)) return base::Fail(ErrReentrantCall);
  std::shared_lock lock(s->mu);
  if (s->closed()) return base::Fail(ErrVaultClosed);  // a blocked store still serves scopes

  std::lock_guard scopesLock(s->processMu);
  auto& scopes = s->processScopes;
  if (!scopes) scopes.emplace();
  if (auto it = scopes->find(name); it != scopes->end()) return it->second;
  if (scopes->size() >= kMaxProcessScopes) return base::Fail(ErrProcessScopeLimit);
  std::shared_ptr<ProcessScopeValue> value;
  {
    CallbackScope scope(s);
    value = factory();
  }
  if (!value) return base::Fail(ErrProcessScope);
  scopes->emplace(std::string(name), value);
  return value;
}

base::Error Store::Close() {
  StoreState* s = state_.get();
  if (s == nullptr) return base::Error();
  if (InCallback(s)) return ErrReentrantCall;

  std::vector<std::shared_ptr<ProcessScopeValue>> values;
  std::shared_ptr<const VaultView> view;
  base::Error released;
  {
    std::lock_guard commitLock(s->commitMu);
    std::unique_lock lock(s->mu);
    {
      std::lock_guard scopesLock(s->processMu);
      if (s->processScopes)
        for (auto& [name, value] : *s->processScopes) values.push_back(std::move(value));
      s->processScopes.reset();
    }
    // Dropping the last view wipes every record's plaintext; no read holds it,
    // since reads copy under mu.
    view = std::move(s->view);
    view.reset();
    s->keys.Close();
    base::Wipe(s->headerBytes);
    if (s->lock) {
      released = s->lock->Close();
      s->lock.reset();
    }
  }
  for (const auto& value : values)
    if (auto* closer = dynamic_cast<ProcessScopeCloser*>(value.get())) closer->CloseProcessScope();
  return released;
}

}  // namespace cspvault
