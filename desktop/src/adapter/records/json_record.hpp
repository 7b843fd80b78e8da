// Field tables: how a record is read from and written to JSON.
//
// A record is a plain struct whose default member values are its defaults. Describe it once:
//
//   struct Ping { std::string id; std::uint16_t port = 0; std::optional<std::string> note; };
//   inline constexpr qv::FieldDef<Ping> kPingFields[] = {
//       qv::field<&Ping::id>("id", qv::FieldUse::Required),
//       qv::field<&Ping::port>("port"),                                   // absent -> default
//       qv::field<&Ping::note>("note", qv::FieldUse::Default, qv::FieldWrite::OmitUnset),
//   };
//   inline constexpr qv::RecordDef<Ping> kPingRecord{"struct Ping", "struct Ping with 3 elements", kPingFields};
//   template <> struct qv::JsonCodec<Ping> {
//       static bool read(qv::JsonReader& r, Ping& v) { return qv::read_record(r, v, kPingRecord); }
//       static void write(qv::JsonWriter& w, const Ping& v) { qv::write_record(w, v, kPingRecord); }
//   };
//
// Then: qv::read_json_document<Ping>(text), qv::read_json_document<std::vector<Ping>>(text),
// qv::to_json(ping), or qv::json_read(reader, ping) inside a larger hand-written reader.
//
// Value types and what they accept: std::string (a JSON string), bool, std::uint16_t, std::uint64_t,
// std::int64_t (JSON integers in range), std::optional<T> (null or T; null means absent),
// std::vector<T> (a JSON array of T), StringMap (an object of strings; a repeated key keeps the later
// value), and any type with a JsonCodec specialisation. Reading either returns the whole value or
// leaves the target untouched and the reader failed.
//
// Object form: keys matched exactly (or through RecordDef::match), unknown keys skipped, a repeated
// key fails "duplicate field `k`", the first missing required field in declared order fails
// "missing field `k`". Array form: field values in declared order; too short before a required field
// fails "invalid length i, expected <array_text>", an extra element fails "trailing characters".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "adapter/records/expected.hpp"
#include "adapter/records/json_reader.hpp"
#include "adapter/records/json_writer.hpp"
#include "adapter/records/string_map.hpp"

namespace qv {

// Specialise for every type that crosses JSON: static bool read(JsonReader&, T&) and
// static void write(JsonWriter&, const T&).
template <class T>
struct JsonCodec;

template <>
struct JsonCodec<std::string> {
    static bool read(JsonReader& r, std::string& v) { return r.read_string(v); }
    static void write(JsonWriter& w, const std::string& v) { w.string(v); }
};
template <>
struct JsonCodec<bool> {
    static bool read(JsonReader& r, bool& v) { return r.read_bool(v); }
    static void write(JsonWriter& w, bool v) { w.boolean(v); }
};
template <>
struct JsonCodec<std::uint16_t> {
    static bool read(JsonReader& r, std::uint16_t& v) { return r.read_u16(v); }
    static void write(JsonWriter& w, std::uint16_t v) { w.uinteger(v); }
};
template <>
struct JsonCodec<std::uint64_t> {
    static bool read(JsonReader& r, std::uint64_t& v) { return r.read_u64(v); }
    static void write(JsonWriter& w, std::uint64_t v) { w.uinteger(v); }
};
template <>
struct JsonCodec<std::int64_t> {
    static bool read(JsonReader& r, std::int64_t& v) { return r.read_i64(v); }
    static void write(JsonWriter& w, std::int64_t v) { w.integer(v); }
};

template <class T>
struct JsonCodec<std::optional<T>> {
    static bool read(JsonReader& r, std::optional<T>& v) {
        bool was_null = false;
        if (!r.take_null(was_null)) return false;
        if (was_null) {
            v.reset();
            return true;
        }
        T tmp{};
        if (!JsonCodec<T>::read(r, tmp)) return false;
        v = std::move(tmp);
        return true;
    }
    static void write(JsonWriter& w, const std::optional<T>& v) {
        if (v) JsonCodec<T>::write(w, *v);
        else w.null();
    }
};

template <class T>
struct JsonCodec<std::vector<T>> {
    static bool read(JsonReader& r, std::vector<T>& v) {
        std::vector<T> tmp;
        if (!r.begin_array()) return false;
        bool more = false;
        while (r.next_element(more) && more) {
            tmp.emplace_back();
            if (!JsonCodec<T>::read(r, tmp.back())) return false;
        }
        if (r.failed() || !r.end_array()) return false;
        v = std::move(tmp);
        return true;
    }
    static void write(JsonWriter& w, const std::vector<T>& v) {
        w.begin_array();
        for (const auto& e : v) JsonCodec<T>::write(w, e);
        w.end_array();
    }
};

template <>
struct JsonCodec<StringMap> {
    static bool read(JsonReader& r, StringMap& v);
    static void write(JsonWriter& w, const StringMap& v);
};

// Reads one value of type T at the reader's position.
template <class T>
bool json_read(JsonReader& r, T& v) {
    return JsonCodec<T>::read(r, v);
}
template <class T>
void json_write(JsonWriter& w, const T& v) {
    JsonCodec<T>::write(w, v);
}

// Reads `text` as one whole document holding a T; only white space may follow the value.
template <class T>
Expected<T, ReadError> read_json_document(std::string_view text) {
    JsonReader r(text);
    T v{};
    if (!JsonCodec<T>::read(r, v) || !r.finish()) return unexpected(r.error());
    return v;
}

// Appends the compact JSON of `v` to `out`.
template <class T>
void write_json(std::string& out, const T& v) {
    JsonWriter w(out);
    JsonCodec<T>::write(w, v);
}
template <class T>
std::string to_json(const T& v) {
    std::string out;
    write_json(out, v);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Field tables

enum class FieldUse {
    Required,  // absent key fails "missing field `k`"; in the array form, a missing element fails
    Default,   // absent key (or missing trailing element) keeps the struct's default value
};

enum class FieldWrite {
    Always,     // always written; an unset optional as null
    OmitUnset,  // left out when unset (optional without value, or empty text/list/map)
    Never,      // read only
};

template <class T>
struct FieldDef {
    std::string_view key;
    FieldUse use = FieldUse::Default;
    FieldWrite write_mode = FieldWrite::Always;
    std::string_view alias;  // a second spelling that names the same field; empty when none
    bool (*read)(JsonReader&, T&) = nullptr;
    void (*write)(JsonWriter&, const T&) = nullptr;
    bool (*is_unset)(const T&) = nullptr;
};

namespace detail {
template <class M>
struct member_traits;
template <class C, class V>
struct member_traits<V C::*> {
    using owner = C;
    using value = V;
};
template <class V>
struct is_optional : std::false_type {};
template <class V>
struct is_optional<std::optional<V>> : std::true_type {};
}  // namespace detail

template <auto Member>
constexpr FieldDef<typename detail::member_traits<decltype(Member)>::owner> field(
    std::string_view key, FieldUse use = FieldUse::Default, FieldWrite write_mode = FieldWrite::Always,
    std::string_view alias = {}) {
    using C = typename detail::member_traits<decltype(Member)>::owner;
    using V = typename detail::member_traits<decltype(Member)>::value;
    FieldDef<C> f;
    f.key = key;
    f.use = use;
    f.write_mode = write_mode;
    f.alias = alias;
    f.read = [](JsonReader& r, C& c) { return JsonCodec<V>::read(r, c.*Member); };
    f.write = [](JsonWriter& w, const C& c) { JsonCodec<V>::write(w, c.*Member); };
    if constexpr (detail::is_optional<V>::value) {
        f.is_unset = [](const C& c) { return !(c.*Member).has_value(); };
    } else if constexpr (requires(const V& v) { v.empty(); }) {
        f.is_unset = [](const C& c) { return (c.*Member).empty(); };
    } else {
        f.is_unset = [](const C&) { return false; };
    }
    return f;
}

template <class T>
struct RecordDef {
    std::string_view expected;    // "struct Silo": named by the wrong-type error
    std::string_view array_text;  // "struct Silo with 16 elements": named by the invalid-length error
    std::span<const FieldDef<T>> fields;
    // Optional key recogniser: the index of the field a key names, or -1 to skip it. When null, keys
    // are matched against FieldDef::key and FieldDef::alias.
    int (*match)(std::string_view key) = nullptr;
};

namespace detail {
bool fail_duplicate(JsonReader& r, std::string_view key);
bool fail_missing(JsonReader& r, std::string_view key);
bool fail_invalid_length(JsonReader& r, std::size_t index, std::string_view array_text);
bool fail_trailing_element(JsonReader& r);
}  // namespace detail

// The index of the field that `key` names, or -1 (no two fields of a table share a key or an
// alias). Writers put the keys in declared order, so the field after the one matched last
// (`next`) is tried first.
template <class T>
int match_field(const RecordDef<T>& def, std::string_view key, std::size_t next = 0) {
    if (def.match) return def.match(key);
    const std::size_t n = def.fields.size();
    if (next < n && def.fields[next].key == key) return static_cast<int>(next);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& f = def.fields[i];
        if (f.key == key || (!f.alias.empty() && f.alias == key)) return static_cast<int>(i);
    }
    return -1;
}

// Reads a record in its object or array form into `out`; `out` is assigned only on success.
template <class T>
bool read_record(JsonReader& r, T& out, const RecordDef<T>& def) {
    static_assert(std::is_default_constructible_v<T>);
    JsonKind kind{};
    if (!r.peek_kind(kind)) return false;
    T tmp{};
    const std::size_t n = def.fields.size();
    if (n > 64) return r.fail("record has more fields than the reader tracks");
    if (kind == JsonKind::Object) {
        if (!r.begin_object(def.expected)) return false;
        std::uint64_t seen = 0;
        std::size_t next = 0;
        bool more = false;
        for (;;) {
            if (!r.next_member(more)) return false;
            if (!more) break;
            const int idx = match_field(def, r.key(), next);
            if (idx < 0 || static_cast<std::size_t>(idx) >= n) {
                if (!r.skip_value()) return false;
                continue;
            }
            next = static_cast<std::size_t>(idx) + 1;
            const std::uint64_t bit = std::uint64_t{1} << idx;
            if (seen & bit) return detail::fail_duplicate(r, def.fields[idx].key);
            seen |= bit;
            if (!def.fields[idx].read(r, tmp)) return false;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (def.fields[i].use == FieldUse::Required && !(seen & (std::uint64_t{1} << i)))
                return detail::fail_missing(r, def.fields[i].key);
        }
        if (!r.end_object()) return false;
    } else if (kind == JsonKind::Array) {
        if (!r.begin_array(def.expected)) return false;
        std::size_t i = 0;
        bool more = false;
        for (;;) {
            if (!r.next_element(more)) return false;
            if (!more) break;
            if (i == n) return detail::fail_trailing_element(r);
            if (!def.fields[i].read(r, tmp)) return false;
            ++i;
        }
        for (; i < n; ++i) {
            if (def.fields[i].use == FieldUse::Required)
                return detail::fail_invalid_length(r, i, def.array_text);
        }
        if (!r.end_array()) return false;
    } else {
        return r.fail_invalid_type(def.expected);
    }
    out = std::move(tmp);
    return true;
}

// Writes the record's object form: fields in declared order, each under its key.
template <class T>
void write_record(JsonWriter& w, const T& v, const RecordDef<T>& def) {
    w.begin_object();
    for (const auto& f : def.fields) {
        if (f.write_mode == FieldWrite::Never) continue;
        if (f.write_mode == FieldWrite::OmitUnset && f.is_unset(v)) continue;
        w.key(f.key);
        f.write(w, v);
    }
    w.end_object();
}

// Declares the JsonCodec of a record whose read/write are defined in a .cpp file with
// read_record/write_record.
#define QV_DECLARE_JSON_CODEC(Type)                      \
    template <>                                          \
    struct JsonCodec<Type> {                             \
        static bool read(JsonReader& r, Type& v);        \
        static void write(JsonWriter& w, const Type& v); \
    }

}  // namespace qv
