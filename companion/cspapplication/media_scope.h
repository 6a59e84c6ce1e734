// Media scopes: the media owners of one application channel that must be told
// when the channel ends, and the wait for them.
//
// The server makes one scope per channel (newMediaScopeRegistry) and runs its
// handlers under the scope's context; a handler that starts media work
// registers a MediaScopeOwner on that context (RegisterMediaScopeOwner). When
// the channel fails the server cancels the channel's context and then calls
// beginClose: every owner's CloseScope runs on a task of its own, all at once,
// and wait returns their joined errors once all have returned.
//
// States: open (owners may join, at most 16) -> closing (beginClose, once) ->
// closed (every owner has returned, done raised). The scope's mutex guards the
// owner set and the closed flag and is never held while an owner runs.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "companion/attachsupervisor/application_binding.h"

namespace cspapplication {

inline const base::FixedError ErrMediaScopeNotEnded{"media scope has not ended"};

inline constexpr std::size_t kMaxMediaScopeOwners = 16;

// Stops whatever media the owner runs for the channel.
class MediaScopeOwner {
 public:
  virtual ~MediaScopeOwner() = default;
  virtual base::Error CloseScope(const base::Context& ctx,
                                 const attachsupervisor::ChannelKey& key) = 0;
};

class mediaScopeRegistry : public std::enable_shared_from_this<mediaScopeRegistry> {
 public:
  explicit mediaScopeRegistry(attachsupervisor::ChannelKey key) : handle_(key) {}

  // Marks the scope closing and closes every owner on tasks of their own; a
  // second call does nothing. Returns at once.
  void beginClose();
  // ErrMediaScopeNotEnded before beginClose; otherwise blocks until every
  // owner has returned and gives their joined errors (none when all closed
  // cleanly).
  base::Error wait();

 private:
  friend base::Error RegisterMediaScopeOwner(const base::Context& ctx,
                                             std::shared_ptr<MediaScopeOwner> owner,
                                             const attachsupervisor::ChannelKey& key);
  friend std::pair<base::Context, std::shared_ptr<mediaScopeRegistry>> newMediaScopeRegistry(
      const base::Context& ctx, const attachsupervisor::ChannelKey& key);

  std::mutex mu_;
  base::Context ctx_;
  attachsupervisor::ChannelKey handle_;
  std::vector<std::shared_ptr<MediaScopeOwner>> owners_;
  bool closed_ = false;
  base::Signal done_;
  base::Error err_;  // written once before done_ is raised
};

// The scope's context (ctx carrying the registry) and the registry.
std::pair<base::Context, std::shared_ptr<mediaScopeRegistry>> newMediaScopeRegistry(
    const base::Context& ctx, const attachsupervisor::ChannelKey& key);

// Registers an owner on the scope `ctx` carries; with no scope in ctx it
// succeeds and registers nothing. ctx must be the scope's context or derived
// from it by values only, and `key` the scope's channel. Registering an owner
// again succeeds and counts once. Every refusal is ErrMediaSignaling (ended
// context, zero key, no owner, a closing scope, another cancellation or key,
// a 17th owner).
base::Error RegisterMediaScopeOwner(const base::Context& ctx,
                                    std::shared_ptr<MediaScopeOwner> owner,
                                    const attachsupervisor::ChannelKey& key);

}  // namespace cspapplication
