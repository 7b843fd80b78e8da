#pragma once
// Test-side control of the private Secret Service that tests/peers/with_keyring.sh starts: the
// wrapping-key items the platform protection keeps, and locking the default collection. With no
// prompter on that bus, every unlock the code under test asks for is refused; the test unlocks with
// the keyring's (empty) password through the daemon's own interface. Include before libsecret.
#define SECRET_WITH_UNSTABLE 1
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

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

}  // namespace qv::test
