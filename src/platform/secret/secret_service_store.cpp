#include "platform/secret/secret_service_store.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

namespace velorine::platform {
namespace {

// Items are found by their two attributes alone (SECRET_SCHEMA_DONT_MATCH_NAME): an item that another tool
// wrote under the generic schema with the same service and account is the same item to us.
const SecretSchema kSchema = {
    "dev.velorine.Keychain",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
struct HashTableDeleter {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueDeleter {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableDeleter>;
struct ObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct ItemListDeleter {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueDeleter>;
using ServicePtr = std::unique_ptr<SecretService, ObjectDeleter>;
using ItemListPtr = std::unique_ptr<GList, ItemListDeleter>;

// The table borrows the strings: they must outlive it.
AttributesPtr attributes(const std::string& service, const std::string& account) {
  AttributesPtr table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return table;
}

server::KeychainError toKeychainError(const GError* error, std::string_view action) {
  server::KeychainError result;
  // Errors of the bus itself (no session bus, nobody owning org.freedesktop.secrets) mean there is no
  // Secret Service; errors from the service (a locked collection, a refused prompt) are failures.
  result.kind = (error != nullptr && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR))
                    ? server::KeychainError::Kind::unavailable
                    : server::KeychainError::Kind::failed;
  result.description = std::string(action) + ": " + (error != nullptr ? error->message : "unknown error");
  return result;
}

// The registry's JSON is text and is stored as such, so that the keyring's own tools show it as text;
// anything else is stored as opaque bytes.
const char* contentType(base::ByteView data) {
  const auto* text = reinterpret_cast<const gchar*>(data.data());
  for (const auto byte : data) {
    if (byte == 0) return "application/octet-stream";
  }
  return g_utf8_validate(text, static_cast<gssize>(data.size()), nullptr) ? "text/plain"
                                                                            : "application/octet-stream";
}

server::KeychainReadResult readItem(const std::string& service, const std::string& accountText,
                                    GCancellable* cancellable) {
  const auto table = attributes(service, accountText);
  GError* rawError = nullptr;
  ValuePtr value(secret_password_lookupv_binary_sync(&kSchema, table.get(), cancellable, &rawError));
  ErrorPtr error(rawError);
  if (error) return base::Unexpected{toKeychainError(error.get(), "reading " + accountText)};
  if (!value) {
    // A lookup whose unlock prompt was dismissed (or could not be shown) also ends without a value and
    // without an error. Reported as "no item", that would make the registry start afresh and save the
    // fresh state over the saved pairings as soon as the keyring is unlocked; so look for the item once
    // more without unlocking anything.
    ItemListPtr items(secret_service_search_sync(nullptr, &kSchema, table.get(), SECRET_SEARCH_ALL,
                                                 cancellable, &rawError));
    ErrorPtr searchError(rawError);
    if (searchError) return base::Unexpected{toKeychainError(searchError.get(), "reading " + accountText)};
    if (items) {
      return base::Unexpected{
          server::KeychainError{server::KeychainError::Kind::failed, "reading " + accountText + ": the item is locked"}};
    }
    return std::optional<base::Bytes>{};
  }
  gsize length = 0;
  const auto* data = reinterpret_cast<const std::uint8_t*>(secret_value_get(value.get(), &length));
  return std::optional<base::Bytes>{base::Bytes(data, data + length)};
}

std::optional<server::KeychainError> writeItem(const std::string& serviceName, const std::string& accountText,
                                               const base::Bytes& data, GCancellable* cancellable) {
  const auto table = attributes(serviceName, accountText);
  // secret_value_new copies the bytes into memory of its own; a length is given, so NUL bytes are kept.
  ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()),
                                  contentType(data)));

  GError* rawError = nullptr;
  ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &rawError));
  if (rawError != nullptr || !service) {
    ErrorPtr error(rawError);
    return toKeychainError(error.get(), "writing " + accountText);
  }
  // Update every item with this service and account in place, whatever schema wrote it: storing through
  // the schema would add a second item next to one another tool made, and a later read could then return
  // either. Only when there is none is a new item created.
  ItemListPtr items(secret_service_search_sync(service.get(), &kSchema, table.get(),
                                               static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                               cancellable, &rawError));
  if (rawError != nullptr) {
    ErrorPtr error(rawError);
    return toKeychainError(error.get(), "writing " + accountText);
  }
  if (items) {
    for (GList* node = items.get(); node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      if (!secret_item_set_secret_sync(item, value.get(), cancellable, &rawError)) {
        ErrorPtr error(rawError);
        return toKeychainError(error.get(), "writing " + accountText);
      }
    }
    return std::nullopt;
  }

  const std::string label = serviceName + " (" + accountText + ")";
  const gboolean stored = secret_password_storev_binary_sync(
      &kSchema, table.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), cancellable, &rawError);
  ErrorPtr error(rawError);
  if (error) return toKeychainError(error.get(), "writing " + accountText);
  if (!stored) return server::KeychainError{server::KeychainError::Kind::failed, "writing " + accountText + ": refused"};
  return std::nullopt;
}

std::optional<server::KeychainError> removeItem(const std::string& service, const std::string& accountText,
                                                GCancellable* cancellable) {
  const auto table = attributes(service, accountText);
  GError* rawError = nullptr;
  // Returns false without an error when there was no such item, which is what deleting wanted anyway.
  static_cast<void>(secret_password_clearv_sync(&kSchema, table.get(), cancellable, &rawError));
  ErrorPtr error(rawError);
  if (error) return toKeychainError(error.get(), "deleting " + accountText);
  return std::nullopt;
}

}  // namespace

// What the store and the threads of its calls share: a call's thread may outlive the store.
struct SecretServiceStore::Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool cancelled = false;  // under mutex
  GCancellable* cancellable = g_cancellable_new();
  ~Gate() { g_object_unref(cancellable); }
};

SecretServiceStore::SecretServiceStore(std::string service, std::chrono::milliseconds callLimit)
    : service_(std::move(service)), callLimit_(callLimit), gate_(std::make_shared<Gate>()) {}

SecretServiceStore::~SecretServiceStore() = default;

void SecretServiceStore::cancelPending() {
  {
    std::lock_guard lock(gate_->mutex);
    gate_->cancelled = true;
  }
  gate_->changed.notify_all();
  // Also asks libsecret to stop, which frees the thread when it listens.
  g_cancellable_cancel(gate_->cancellable);
}

template <class Result>
Result SecretServiceStore::bounded(const std::string& what, std::function<Result(GCancellable*)> call) {
  const auto failure = [&](std::string why) -> Result {
    return Result(base::Unexpected{server::KeychainError{server::KeychainError::Kind::unavailable, what + ": " + why}});
  };
  struct Outcome {
    std::optional<Result> result;  // under the gate's mutex
  };
  auto outcome = std::make_shared<Outcome>();
  {
    std::lock_guard lock(gate_->mutex);
    if (gate_->cancelled) return failure("the keyring was given up");
  }
  std::thread([gate = gate_, outcome, call = std::move(call)] {
    auto result = call(gate->cancellable);
    {
      std::lock_guard lock(gate->mutex);
      outcome->result = std::move(result);
    }
    gate->changed.notify_all();
  }).detach();
  std::unique_lock lock(gate_->mutex);
  gate_->changed.wait_for(lock, callLimit_, [&] { return outcome->result.has_value() || gate_->cancelled; });
  if (outcome->result && *outcome->result) return std::move(*outcome->result);
  // libsecret keeps one proxy and one session with the daemon for the whole process. When the daemon went
  // away, a new one knows nothing of that session: let go of it, so that the next call opens one with
  // whichever daemon answers then.
  secret_service_disconnect();
  if (outcome->result) return std::move(*outcome->result);
  if (gate_->cancelled) return failure("the keyring was given up");
  return failure("the keyring did not answer within " + std::to_string(callLimit_.count() / 1000) +
                 " s (it may be waiting on an unlock prompt nobody sees)");
}

server::KeychainReadResult SecretServiceStore::read(std::string_view account) {
  const std::string accountText(account);
  return bounded<server::KeychainReadResult>("reading " + accountText,
                                             [service = service_, accountText](GCancellable* cancellable) {
                                               return readItem(service, accountText, cancellable);
                                             });
}

namespace {
// An error as the bounded runner's result type for calls without a value.
using MaybeError = base::Expected<std::monostate, server::KeychainError>;
std::optional<server::KeychainError> errorOf(MaybeError result) {
  if (result) return std::nullopt;
  return result.error();
}
}  // namespace

std::optional<server::KeychainError> SecretServiceStore::write(std::string_view account, base::ByteView data) {
  const std::string accountText(account);
  return errorOf(bounded<MaybeError>(
      "writing " + accountText,
      [service = service_, accountText, bytes = base::Bytes(data.begin(), data.end())](GCancellable* cancellable) {
        if (auto error = writeItem(service, accountText, bytes, cancellable)) return MaybeError(base::Unexpected{*error});
        return MaybeError(std::monostate{});
      }));
}

std::optional<server::KeychainError> SecretServiceStore::remove(std::string_view account) {
  const std::string accountText(account);
  return errorOf(bounded<MaybeError>("deleting " + accountText,
                                     [service = service_, accountText](GCancellable* cancellable) {
                                       if (auto error = removeItem(service, accountText, cancellable)) {
                                         return MaybeError(base::Unexpected{*error});
                                       }
                                       return MaybeError(std::monostate{});
                                     }));
}

}  // namespace velorine::platform
