#pragma once
// Test-side control of the private Secret Service that tests/peers/with_keyring.sh starts: the
// wrapping-key items the platform protection keeps, and locking the default collection. With no
// prompter on that bus, every unlock the code under test asks for is refused; the test unlocks with
// the keyring's (empty) password through the daemon's own interface. Include before libsecret.
#define SECRET_WITH_UNSTABLE 1
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

namespace qv::test {

inline const SecretSchema* wrapping_key_schema() {
    static const SecretSchema schema = {
        "com.torvelin42.quarnvale.DeviceKeyWrapping",
        SECRET_SCHEMA_NONE,
        {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

// Empty on success, else the Secret Service's message.
inline std::string take_error(GError* error) {
    if (error == nullptr) return {};
    std::string text = error->message != nullptr ? error->message : "unknown error";
    g_error_free(error);
    return text;
}

// Removes every wrapping key (a reset keyring, or an account that never sealed anything).
inline std::string forget_wrapping_keys() {
    GError* error = nullptr;
    secret_password_clear_sync(wrapping_key_schema(), nullptr, &error, "application", "quarnvale device keys", nullptr);
    return take_error(error);
}

// Stores a wrapping-key item holding `secret` under `label`, as a damaged or foreign one would be.
inline std::string store_wrapping_key_item(const char* label, const char* secret) {
    GError* error = nullptr;
    secret_password_store_sync(wrapping_key_schema(), SECRET_COLLECTION_DEFAULT, label, secret, nullptr, &error,
                               "application", "quarnvale device keys", nullptr);
    return take_error(error);
}

// How many wrapping-key items the keyring holds, locked ones included; -1 when the search fails.
inline int wrapping_key_count() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (service == nullptr) return -1;
    GHashTable* attributes = secret_attributes_build(wrapping_key_schema(), "application", "quarnvale device keys", nullptr);
    GList* items = secret_service_search_sync(service, wrapping_key_schema(), attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    const int count = error == nullptr ? static_cast<int>(g_list_length(items)) : -1;
    take_error(error);
    g_list_free_full(items, g_object_unref);
    g_object_unref(service);
    return count;
}

// Runs `act` on the default collection of a Secret Service connection made with `flags`; the
// error text, empty on success.
template <class Act>
std::string with_default_collection(SecretServiceFlags flags, Act act) {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(flags, nullptr, &error);
    if (service == nullptr) return "no Secret Service: " + take_error(error);
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    std::string why;
    if (collection == nullptr) {
        why = "no default collection: " + take_error(error);
    } else {
        why = act(service, collection);
        g_object_unref(collection);
    }
    g_object_unref(service);
    return why;
}

// Locks the default collection through the Secret Service; empty on success.
inline std::string lock_default_collection() {
    return with_default_collection(SECRET_SERVICE_NONE, [](SecretService* service, SecretCollection* collection) {
        GError* error = nullptr;
        GList* objects = g_list_append(nullptr, collection);
        const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
        g_list_free(objects);
        std::string why = take_error(error);
        if (why.empty() && locked != 1) why = "the collection did not lock";
        return why;
    });
}

// Unlocks the default collection with the password with_keyring.sh gave it (one line feed).
inline std::string unlock_default_collection() {
    return with_default_collection(SECRET_SERVICE_OPEN_SESSION, [](SecretService* service, SecretCollection* collection) {
        GError* error = nullptr;
        SecretValue* password = secret_value_new("\n", 1, "text/plain");
        GVariant* secret = secret_service_encode_dbus_secret(service, password);
        secret_value_unref(password);
        GVariant* reply = g_dbus_connection_call_sync(
            g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), g_dbus_proxy_get_name(G_DBUS_PROXY(service)),
            "/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
            "UnlockWithMasterPassword",
            g_variant_new("(o@(oayays))", g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection)), secret), nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        std::string why = take_error(error);
        if (reply != nullptr) g_variant_unref(reply);
        return why;
    });
}

// Counts the unlock requests (Unlock of the Secret Service) that any connection sends on the test
// bus, by watching the bus as a monitor (keyring-bus.conf allows it). A monitor must not send, so
// the method calls it is shown are dropped before GDBus could answer them.
class UnlockWatch {
public:
    UnlockWatch() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address == nullptr) {
            error_ = "no session bus: " + take_error(error);
            return;
        }
        monitor_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (monitor_ == nullptr) {
            error_ = "no monitor connection: " + take_error(error);
            return;
        }
        g_dbus_connection_add_filter(monitor_, &UnlockWatch::seen, this, nullptr);
        const gchar* rules[] = {"type='method_call',interface='org.freedesktop.Secret.Service',member='Unlock'",
                                "type='method_call',interface='org.freedesktop.DBus.Peer',member='Ping'", nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            monitor_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
            g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (reply != nullptr) g_variant_unref(reply);
        error_ = take_error(error);
    }
    ~UnlockWatch() {
        if (monitor_ == nullptr) return;
        g_dbus_connection_close_sync(monitor_, nullptr, nullptr);
        g_object_unref(monitor_);
    }
    UnlockWatch(const UnlockWatch&) = delete;
    UnlockWatch& operator=(const UnlockWatch&) = delete;

    const std::string& error() const { return error_; }

    // The unlock requests seen so far, including every one sent before this call: a Ping to the
    // Secret Service goes out on the same shared connection as the code's calls, and the bus shows
    // messages to a monitor in the order it routed them. -1 when the Ping is not seen in time.
    int count() {
        int before;
        {
            std::lock_guard lock(mu_);
            before = pings_;
        }
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus == nullptr) return -1;
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                      "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (reply != nullptr) g_variant_unref(reply);
        take_error(error);
        g_object_unref(bus);
        std::unique_lock lock(mu_);
        if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return pings_ > before; })) return -1;
        return unlocks_;
    }

private:
    // Runs on GDBus's own worker thread.
    static GDBusMessage* seen(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
        auto* watch = static_cast<UnlockWatch*>(self);
        if (const char* member = g_dbus_message_get_member(message); member != nullptr) {
            std::lock_guard lock(watch->mu_);
            if (std::strcmp(member, "Unlock") == 0) ++watch->unlocks_;
            if (std::strcmp(member, "Ping") == 0) ++watch->pings_;
            watch->changed_.notify_all();
        }
        g_object_unref(message);
        return nullptr;
    }

    GDBusConnection* monitor_ = nullptr;
    std::string error_;
    std::mutex mu_;
    std::condition_variable changed_;
    int unlocks_ = 0;
    int pings_ = 0;
};

}  // namespace qv::test
