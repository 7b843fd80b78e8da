// JsonReader: a pull reader over the bytes of one JSON document, with the fixed error texts and
// line/column positions that every record reader reports.
//
// Most code never touches it directly: declare a record's field table (json_record.hpp) and call
//   qv::Expected<Silo, qv::ReadError> r = qv::read_json_document<Silo>(text);
//
// Writing a reader by hand: every call returns false on failure and leaves the first error in
// error(); stop at the first false and hand error() back. Only one error is ever recorded.
//
//   JsonReader r(text);
//   bool more = false;
//   if (!r.begin_object()) return fail;
//   while (r.next_member(more) && more) { std::string_view key = r.key(); ... read or r.skip_value(); }
//   if (r.failed() || !r.end_object()) return fail;
//
// Objects and arrays entered through begin_object/begin_array spend a nesting budget of 128 per
// document ("recursion limit exceeded" at the 128th level); skip_value() never spends it and never
// recurses, so a skipped value may nest arbitrarily deep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace qv {

struct ReadError {
    std::string message;      // e.g. "missing field `status`"
    std::size_t line = 1;     // 1 + line feeds before the place
    std::size_t column = 0;   // bytes from the start of that line to the place

    // message + " at line {} column {}"
    std::string text() const;
    friend bool operator==(const ReadError&, const ReadError&) = default;
};

enum class JsonKind { Null, Boolean, Number, String, Array, Object };

// A number as found in the input: an integer when written without fraction or exponent and within
// i64/u64, else a floating-point value.
struct JsonNumber {
    enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0;  // Kind::Unsigned
    std::int64_t i = 0;   // Kind::Signed (always negative)
    double f = 0.0;       // Kind::Float
};

class JsonReader {
public:
    static constexpr int kNestingBudget = 128;

    // The reader views `input`; it must outlive the reader.
    explicit JsonReader(std::string_view input) noexcept : in_(input) {}
    template <class S>
        requires(std::is_same_v<S, std::string>)
    JsonReader(S&&) = delete;  // a temporary string would leave the reader dangling

    // --- state ---
    bool failed() const noexcept { return failed_; }
    const ReadError& error() const noexcept { return error_; }
    std::size_t offset() const noexcept { return pos_; }
    std::string_view input() const noexcept { return in_; }

    // Skips white space and tells the kind of the next value without consuming it.
    // Fails with "EOF while parsing a value" or "expected value" / "expected ident".
    bool peek_kind(JsonKind& kind);

    // --- scalars; each expects the value to be of its kind, else fails with the wrong-type error
    //     "invalid type: <found>, expected <expected>" (the found value is consumed if scalar). ---
    bool read_null(std::string_view expected);
    bool read_bool(bool& out, std::string_view expected = "a boolean");
    bool read_string(std::string& out, std::string_view expected = "a string");
    bool read_number(JsonNumber& out, std::string_view expected);
    // Integers with range checks: "invalid value: integer `N`, expected u16" when out of range,
    // the wrong-type error (found "floating point `x`") for fractions and exponents.
    bool read_u16(std::uint16_t& out);
    bool read_u64(std::uint64_t& out);
    bool read_i64(std::int64_t& out);
    // Consumes a null if one comes next and sets `was_null`; anything else is left in place.
    bool take_null(bool& was_null);

    // --- containers ---
    // Consume '{' / '[' (wrong-type error against `expected` otherwise) and spend one budget level.
    bool begin_object(std::string_view expected = "a map");
    bool begin_array(std::string_view expected = "a sequence");
    // Inside an object: advances to the next member. On true with more == true, key() holds the
    // unescaped key (valid until the next next_member) and the ':' has been consumed; the value
    // comes next. more == false stops just before the '}' (call end_object()).
    bool next_member(bool& more);
    std::string_view key() const noexcept { return key_; }
    // Offset just after the key's closing quote (where a duplicate field is reported).
    std::size_t key_end() const noexcept { return key_end_; }
    // Inside an array: more == true when an element follows, false just before the ']'.
    bool next_element(bool& more);
    bool end_object();  // consumes '}', gives the budget level back
    bool end_array();   // consumes ']', gives the budget level back

    // Skips one well-formed value of any depth without recursion and without spending budget.
    bool skip_value();
    // The same, also telling how deeply the value nests: 0 for a scalar, 1 for [] or {"a":1},
    // 2 for [[]], and so on.
    bool skip_value(std::size_t& depth);

    // For whole documents: only white space may follow; else "trailing characters".
    bool finish();

    // --- failures ---
    // Records `message` at the current offset (or `place`); returns false. Only the first is kept.
    bool fail(std::string message);
    bool fail_at(std::size_t place, std::string message);
    // The wrong-type error against `expected` for whatever value comes next.
    bool fail_invalid_type(std::string_view expected);
    // Offset of the next non-white-space byte (the input's end if none).
    std::size_t next_offset();

private:
    bool skip_ws() noexcept;  // true when a byte follows
    bool parse_string_raw(std::string& scratch, std::string_view& out, bool decode);
    bool parse_string_rest(std::string& scratch, std::string_view& out, bool decode, std::size_t i);
    bool parse_number_raw(JsonNumber& out);
    bool parse_literal(std::string_view word);
    bool scan_number();
    bool skip_string();
    bool describe_and_fail(std::string_view expected);

    std::string_view in_;
    std::size_t pos_ = 0;
    int budget_ = kNestingBudget;
    bool failed_ = false;
    ReadError error_;
    std::string_view key_;
    std::size_t key_end_ = 0;
    std::string key_scratch_;    // an unescaped key; key() stays valid while its value is read
    std::string value_scratch_;  // an unescaped string value
    bool first_ = false;  // next_member/next_element: no comma expected before the first
};

// Checks that `text` is one well-formed JSON document (white space around it allowed).
bool json_well_formed(std::string_view text, ReadError* error = nullptr);

}  // namespace qv
