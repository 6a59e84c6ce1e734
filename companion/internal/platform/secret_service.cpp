// The wrapping key in the desktop Secret Service (libsecret over D-Bus).
//
// Calls run through libsecret's asynchronous API on one private GLib main
// context, iterated by the calling thread while it waits, so a request ends as
// soon as the caller's Context ends (the GCancellable is cancelled and the
// call completes with G_IO_ERROR_CANCELLED) and no thread of ours sits blocked
// in D-Bus. One lock serialises the process's Secret Service requests; the
// proxies libsecret caches stay bound to that one main context.
#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "companion/internal/platform/sealing.h"

namespace platform {
namespace {

const SecretSchema kKeySchema = {
    "com.telvora.ProtectedStore",
    SECRET_SCHEMA_NONE,
    {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr};
constexpr const char* kKeyAttribute = "wrapping-key-v1";
constexpr const char* kKeyLabel = "Telvora protected store wrapping key";
constexpr guint kPollMilliseconds = 10;

// One request at a time talks to the Secret Service. A flag under a plain
// mutex rather than a timed mutex: waiters wake on release or every poll period
// to look at their context.
struct ClientLock {
  std::mutex mu;
  std::condition_variable released;
  bool busy = false;
};

ClientLock& Client() {
  static ClientLock lock;
  return lock;
}

GMainContext* ClientContext() {
  static GMainContext* context = g_main_context_new();
  return context;
}

base::Error ContextEnded(const base::Context& ctx) {
  return base::Is(ctx.Err(), base::ErrDeadlineExceeded) ? ErrWrappingKeyDeadline
                                                        : ErrWrappingKeyCancelled;
}

// Holds the client lock and makes the private main context this thread's
// default, so that libsecret's replies are dispatched to it. Waiting for the
// lock (behind another thread's request) gives up when the caller's context
// ends.
class ClientScope {
 public:
  explicit ClientScope(const base::Context& ctx) {
    {
      std::unique_lock lock(Client().mu);
      while (Client().busy) {
        if (ctx.Err()) {
          err_ = ContextEnded(ctx);
          return;
        }
        Client().released.wait_for(lock, std::chrono::milliseconds(kPollMilliseconds));
      }
      Client().busy = true;
    }
    held_ = true;
    g_main_context_push_thread_default(ClientContext());
  }
  ~ClientScope() {
    if (!held_) return;
    g_main_context_pop_thread_default(ClientContext());
    {
      std::lock_guard lock(Client().mu);
      Client().busy = false;
    }
    Client().released.notify_one();
  }
  ClientScope(const ClientScope&) = delete;
  ClientScope& operator=(const ClientScope&) = delete;

  // Why the lock was not taken; no error when it is held.
  const base::Error& err() const { return err_; }

 private:
  bool held_ = false;
  base::Error err_;
};

// One asynchronous request: started with Callback() and this as user data,
// finished by Wait(), which returns the GAsyncResult for the _finish call.
class Pending {
 public:
  explicit Pending(const base::Context& ctx) : ctx_(ctx), cancellable_(g_cancellable_new()) {}
  ~Pending() {
    if (result_) g_object_unref(result_);
    g_object_unref(cancellable_);
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  GCancellable* cancellable() { return cancellable_; }
  static GAsyncReadyCallback Callback() { return &Pending::Done; }

  GAsyncResult* Wait() {
    GSource* tick = g_timeout_source_new(kPollMilliseconds);
    g_source_set_callback(
        tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, ClientContext());
    while (result_ == nullptr) {
      if (ctx_.Err()) g_cancellable_cancel(cancellable_);
      g_main_context_iteration(ClientContext(), TRUE);
    }
    g_source_destroy(tick);
    g_source_unref(tick);
    return result_;
  }

 private:
  static void Done(GObject*, GAsyncResult* result, gpointer self) {
    static_cast<Pending*>(self)->result_ = G_ASYNC_RESULT(g_object_ref(result));
  }

  const base::Context& ctx_;
  GCancellable* cancellable_;
  GAsyncResult* result_ = nullptr;
};

// Maps a libsecret or D-Bus failure onto the key store's outcomes and frees it.
base::Error Failure(GError* error, const base::Context& ctx, std::string_view step) {
  std::string detail = std::string("Secret Service ") + std::string(step);
  if (error != nullptr) detail += std::string(": ") + error->message;
  base::Error reason = ErrWrappingKeyUnavailable;
  if (error == nullptr) {
    // keep unavailable
  } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    reason = ctx.Err() ? ContextEnded(ctx) : ErrWrappingKeyCancelled;
  } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
             g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
             g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
             g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)) {
    reason = ErrWrappingKeyDeadline;
  } else if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
    reason = ErrWrappingKeyLocked;
  }
  if (error != nullptr) g_error_free(error);
  return base::Wrap(reason, detail);
}

struct Unref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <typename T>
using Owned = std::unique_ptr<T, Unref>;

base::Result<Owned<SecretService>> Connect(const base::Context& ctx) {
  Pending call(ctx);
  secret_service_get(SECRET_SERVICE_OPEN_SESSION, call.cancellable(), Pending::Callback(), &call);
  GError* error = nullptr;
  SecretService* service = secret_service_get_finish(call.Wait(), &error);
  if (service == nullptr) return base::Fail(Failure(error, ctx, "connection failed"));
  return Owned<SecretService>(service);
}

base::Result<Owned<SecretCollection>> DefaultCollection(SecretService* service,
                                                        const base::Context& ctx) {
  Pending call(ctx);
  secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                              call.cancellable(), Pending::Callback(), &call);
  GError* error = nullptr;
  SecretCollection* collection = secret_collection_for_alias_finish(call.Wait(), &error);
  if (collection == nullptr) return base::Fail(Failure(error, ctx, "has no default collection"));
  Owned<SecretCollection> owned(collection);
  // Asked on the bus, not taken from the proxy's property cache: the cache
  // follows change signals that are only seen while this context is iterated.
  GDBusProxy* proxy = G_DBUS_PROXY(collection);
  Pending locked(ctx);
  g_dbus_connection_call(
      g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy),
      g_dbus_proxy_get_object_path(proxy), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, locked.cancellable(), Pending::Callback(), &locked);
  GVariant* reply =
      g_dbus_connection_call_finish(g_dbus_proxy_get_connection(proxy), locked.Wait(), &error);
  if (reply == nullptr) return base::Fail(Failure(error, ctx, "collection state unavailable"));
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  bool isLocked =
      g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) ? g_variant_get_boolean(value) : true;
  g_variant_unref(value);
  g_variant_unref(reply);
  if (isLocked) {
    return base::Fail(
        base::Wrap(ErrWrappingKeyLocked, "Secret Service default collection is locked"));
  }
  return owned;
}

class ItemList {
 public:
  explicit ItemList(GList* items) : items_(items) {}
  ~ItemList() { g_list_free_full(items_, g_object_unref); }
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  GList* get() const { return items_; }

 private:
  GList* items_;
};

class Attributes {
 public:
  Attributes() : table_(secret_attributes_build(&kKeySchema, "key", kKeyAttribute, nullptr)) {}
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return table_; }

 private:
  GHashTable* table_;
};

// Items are numbered by the service as they are made ("/.../collection/login/7"):
// shorter paths first, then bytewise, orders those numbers as numbers, so the
// oldest item comes first.
bool EarlierItem(SecretItem* a, SecretItem* b) {
  std::string_view pa = g_dbus_proxy_get_object_path(G_DBUS_PROXY(a));
  std::string_view pb = g_dbus_proxy_get_object_path(G_DBUS_PROXY(b));
  return pa.size() != pb.size() ? pa.size() < pb.size() : pa < pb;
}

// The key of the existing item, ErrWrappingKeyAbsent when there is none.
// Creation is serialised only per data folder, so two first seals from
// different data folders may each have made an item: every caller takes the
// same one, the earliest, whatever order the search lists them in.
base::Result<base::SecretBytes> FindKey(SecretService* service, const base::Context& ctx) {
  Attributes attributes;
  GList* found = nullptr;
  {
    Pending call(ctx);
    // SECRET_SEARCH_ALL without UNLOCK: locked items are listed, never unlocked,
    // so no prompt is ever shown.
    secret_service_search(service, &kKeySchema, attributes.get(), SECRET_SEARCH_ALL,
                          call.cancellable(), Pending::Callback(), &call);
    GError* error = nullptr;
    found = secret_service_search_finish(service, call.Wait(), &error);
    if (error != nullptr) return base::Fail(Failure(error, ctx, "search failed"));
  }
  ItemList items(found);
  SecretItem* item = nullptr;
  for (GList* entry = items.get(); entry != nullptr; entry = entry->next) {
    auto* candidate = static_cast<SecretItem*>(entry->data);
    if (item == nullptr || EarlierItem(candidate, item)) item = candidate;
  }
  if (item == nullptr) return base::Fail(ErrWrappingKeyAbsent);
  // Never a later item in its place: records sealed under the earliest would
  // not open.
  if (secret_item_get_locked(item)) {
    return base::Fail(base::Wrap(ErrWrappingKeyLocked, "Secret Service item is locked"));
  }
  {
    Pending call(ctx);
    secret_item_load_secret(item, call.cancellable(), Pending::Callback(), &call);
    GError* error = nullptr;
    if (!secret_item_load_secret_finish(item, call.Wait(), &error)) {
      return base::Fail(Failure(error, ctx, "secret cannot be loaded"));
    }
  }
  SecretValue* value = secret_item_get_secret(item);
  if (value == nullptr)
    return base::Fail(base::Wrap(ErrWrappingKeyUnavailable, "Secret Service item has no secret"));
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  if (bytes == nullptr || length != kWrappingKeySize) {
    secret_value_unref(value);
    return base::Fail(base::Wrap(ErrWrappingKeyUnavailable, "Secret Service item is not a key"));
  }
  base::SecretBytes key(base::ByteView(reinterpret_cast<const std::uint8_t*>(bytes), length));
  secret_value_unref(value);
  return key;
}

base::Error StoreKey(SecretService* service, base::ByteView key, const base::Context& ctx) {
  auto collection = DefaultCollection(service, ctx);
  if (!collection) return collection.error();
  Attributes attributes;
  SecretValue* value =
      secret_value_new(reinterpret_cast<const gchar*>(key.data()), static_cast<gssize>(key.size()),
                       "application/octet-stream");
  Pending call(ctx);
  secret_item_create(collection->get(), &kKeySchema, attributes.get(), kKeyLabel, value,
                     SECRET_ITEM_CREATE_NONE, call.cancellable(), Pending::Callback(), &call);
  GError* error = nullptr;
  SecretItem* item = secret_item_create_finish(call.Wait(), &error);
  secret_value_unref(value);
  if (item == nullptr) return Failure(error, ctx, "item cannot be created");
  g_object_unref(item);
  return base::Error();
}

class SecretServiceKeyStore : public WrappingKeyStore {
 public:
  base::Result<base::SecretBytes> Load(const base::Context& ctx) override {
    if (ctx.Err()) return base::Fail(ContextEnded(ctx));
    ClientScope scope(ctx);
    if (scope.err()) return base::Fail(scope.err());
    auto service = Connect(ctx);
    if (!service) return base::Fail(service.error());
    return FindKey(service->get(), ctx);
  }

  base::Result<base::SecretBytes> LoadOrCreate(const base::Context& ctx,
                                               base::Random& random) override {
    if (ctx.Err()) return base::Fail(ContextEnded(ctx));
    ClientScope scope(ctx);
    if (scope.err()) return base::Fail(scope.err());
    auto service = Connect(ctx);
    if (!service) return base::Fail(service.error());
    auto existing = FindKey(service->get(), ctx);
    if (existing || !base::Is(existing.error(), ErrWrappingKeyAbsent)) return existing;
    base::SecretBytes key(kWrappingKeySize);
    random.Fill(key.mutable_view());
    if (base::Error err = StoreKey(service->get(), key.view(), ctx)) return base::Fail(err);
    // Another data folder's first seal may have stored a key at the same time:
    // search again and take the one every caller takes.
    return FindKey(service->get(), ctx);
  }

  std::string Name() const override { return "secret-service"; }
};

}  // namespace

std::unique_ptr<WrappingKeyStore> NewSecretServiceKeyStore() {
  return std::make_unique<SecretServiceKeyStore>();
}

base::Error ProbeSecretService(const base::Context& ctx) {
  if (ctx.Err()) return ContextEnded(ctx);
  ClientScope scope(ctx);
  if (scope.err()) return scope.err();
  auto service = Connect(ctx);
  if (!service) return service.error();
  auto collection = DefaultCollection(service->get(), ctx);
  if (!collection) return collection.error();
  return base::Error();
}

}  // namespace platform
