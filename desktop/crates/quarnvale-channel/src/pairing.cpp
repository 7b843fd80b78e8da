/*
 * Handles the data exchanged when a device is paired: the typed code, the device's key pair and
 * the JSON messages. Codes are reduced to one canonical spelling, and fresh keys are wrapped as
 * PEM text. Requests are written with a fixed key order. Responses are read by a SAX handler that
 * collects the named string fields of one top-level object, after which the read functions move
 * the values out by index.
 */
#include "pairing.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

#include "crypto.hpp"
#include "pem.hpp"
#include "text.hpp"

namespace qv::channel {

// ---- Pairing codes ----------------------------------------------------------

namespace {

// Answers the symbol's index in CROCKFORD_ALPHABET, or -1. Letters are folded to upper case first,
// so the cases below also cover 'o', 'i', 'l' and 'u'.
int crockford_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
  switch (c) {
    // Look-alike letters are read as the digits they resemble, so a misread code still matches.
    case 'O': return 0;
    case 'I': case 'L': return 1;
    case 'U': return -1;
    default: break;
  }
  if (c < 'A' || c > 'Z') return -1;
  auto pos = CROCKFORD_ALPHABET.find(static_cast<char>(c));
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

// The byte as the character U+00XX, quoted and escaped for display.
std::string quoted_byte(unsigned char b) {
  std::string out = "'";
  switch (b) {
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    case '\n': out += "\\n"; break;
    case 0: out += "\\0"; break;
    default: {
      // Controls, the soft hyphen (a format character) and the no-break space are shown by code.
      bool by_code = b < 0x20 || (b >= 0x7F && b <= 0xA0) || b == 0xAD;
      if (by_code) {
        static constexpr char hex[] = "0123456789abcdef";
        out += "\\u{";
        if (b >= 0x10) out += hex[b >> 4];
        out += hex[b & 15];
        out += '}';
      } else if (b < 0x80) {
        out += static_cast<char>(b);
      } else {
        // Writes the two-byte UTF-8 form, so the message stays valid text: 0xE9 becomes 0xC3 0xA9.
        out += static_cast<char>(0xC0 | (b >> 6));
        out += static_cast<char>(0x80 | (b & 0x3F));
      }
    }
  }
  out += '\'';
  return out;
}

}  // namespace

Result<PairingCode> normalize_pairing_code(std::string_view typed) {
  // The length is counted in bytes, so a non-ASCII character counts more than once.
  if (typed.size() != PAIRING_CODE_LEN) {
    return ChannelFault::invalid_pairing_code("expected 9 chars, got " + std::to_string(typed.size()));
  }
  PairingCode code;
  for (std::size_t i = 0; i < typed.size(); ++i) {
    auto b = static_cast<unsigned char>(typed[i]);
    int v = crockford_value(b);
    if (v < 0) return ChannelFault::invalid_pairing_code("invalid Crockford char " + quoted_byte(b));
    // Storing the alphabet's own symbol for the value makes equal codes equal byte for byte: 'o'
    // is stored as '0' and 'l' as '1'.
    code.symbols[i] = CROCKFORD_ALPHABET[static_cast<std::size_t>(v)];
  }
  return code;
}

std::string pairing_code_str(const PairingCode& code) { return std::string(code.symbols.data(), code.symbols.size()); }

// ---- Device key pair --------------------------------------------------------

Result<DeviceKeyPair> generate_device_keypair() {
  auto pair = crypto::generate_p256_keypair();
  if (!pair) return ChannelFault::invalid_key_material(pair.error());
  return DeviceKeyPair{pem_encode("PUBLIC KEY", pair->spki), pem_encode("PRIVATE KEY", pair->pkcs8)};
}

// ---- Messages ---------------------------------------------------------------

std::string write_pair_request(const PairRequest& request) {
  // nlohmann's object keeps keys sorted, which happens to be the wire order here;
  // ordered_json makes the order explicit instead of a coincidence.
  nlohmann::ordered_json device;
  device["name"] = request.device.name;
  device["spki_pem"] = request.device.spki_pem;
  nlohmann::ordered_json body;
  body["code"] = request.code;
  body["device"] = std::move(device);
  // The -1 asks for compact output on one line. With the replace handler invalid UTF-8, for
  // instance in a device name, becomes U+FFFD where the default would throw.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// Reads a flat record of required string fields from one JSON object.
class StringRecordReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // values_ is sized from the member fields_, not from the moved-from parameter, which works
  // because fields_ is declared before values_.
  StringRecordReader(std::string_view record, std::vector<std::string_view> fields)
      : record_(record), fields_(std::move(fields)), values_(fields_.size()) {}

  // nlohmann's lexer drops a leading byte-order mark; a JSON body may not start with one.
  std::optional<std::string> run(std::string_view text) {
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return fail("expected value at line 1 column 1");
    // nlohmann's lexer takes a NUL byte for the end of the input and would ignore what follows it;
    // JSON has no raw NUL anywhere.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
      return fail("invalid JSON: a NUL byte at offset " + std::to_string(nul));
    }
    // The final true makes the parser refuse anything but white space after the value.
    bool parsed = nlohmann::json::sax_parse(text, this, nlohmann::json::input_format_t::json, true);
    // Tested before the parser's result, because a callback that refuses a value also makes
    // sax_parse answer false, and its message is the more exact one.
    if (error_) return error_;
    if (!parsed) return fail("invalid JSON");
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!values_[i]) return fail("missing field `" + std::string(fields_[i]) + "`");
    }
    return std::nullopt;
  }

  // Valid only after run() has answered nullopt, which proves that each field is filled, and only
  // once per index, since the value is moved out.
  std::string take(std::size_t i) { return std::move(*values_[i]); }

  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("a boolean"); }
  bool number_integer(number_integer_t) override { return scalar("an integer"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("an integer"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("a number"); }
  bool binary(binary_t&) override { return scalar("binary data"); }
  bool string(string_t& val) override {
    if (depth_ == 0) return bad_top();
    // Strings under unknown keys or deeper down are passed over without an error.
    if (depth_ == 1 && current_) {
      values_[*current_] = std::move(val);
      current_.reset();
    }
    return true;
  }
  bool start_object(std::size_t) override {
    // The outermost object passes this check because depth_ is still 0; an object standing for a
    // wanted field is refused.
    if (!nested("an object")) return false;
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    // Unlike an object, an array may not be the top-level value.
    if (depth_ == 0) return bad_top();
    if (!nested("a sequence")) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& val) override {
    // Keys inside nested values are ignored, so {"x":{"error":"a"}} does not supply the field
    // "error".
    if (depth_ != 1) return true;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i] == val) {
        // A value already stored means the key came before; without this check the later one would
        // silently win.
        if (values_[i]) {
          error_ = describe("duplicate field `" + val + "`");
          return false;
        }
        current_ = i;
        return true;
      }
    }
    // An unknown key leaves no field waiting, so its value may be of any type.
    current_.reset();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // Keeps an earlier, more specific error if there is one.
    if (!error_) error_ = describe(ex.what());
    return false;
  }

 private:
  // The parser's messages quote what it last read, which may be any bytes.
  std::string describe(const std::string& why) const {
    return "struct " + std::string(record_) + ": " + text::replace_invalid_utf8(why);
  }
  std::optional<std::string> fail(std::string why) { return describe(std::move(why)); }
  bool bad_top() {
    error_ = describe("expected an object");
    return false;
  }
  bool scalar(const char* what) {
    if (depth_ == 0) return bad_top();
    return nested(what);
  }
  // A value that is not a string where a record field stands.
  bool nested(const char* what) {
    if (depth_ == 1 && current_) {
      error_ = describe("invalid type: " + std::string(what) + " for field `" + std::string(fields_[*current_]) +
                        "`, expected a string");
      return false;
    }
    return true;
  }

  // This view and those in fields_ do not own their text, so it must outlive the reader; the
  // callers here pass string literals.
  std::string_view record_;
  std::vector<std::string_view> fields_;
  std::vector<std::optional<std::string>> values_;
  // Index of the field whose value is expected next; empty after an unknown key or once the string
  // has arrived.
  std::optional<std::size_t> current_;
  std::optional<std::string> error_;
  // Number of objects and arrays now open; the record's own keys and values are seen at depth 1.
  int depth_ = 0;
};

}  // namespace

Result<PairResponse, std::string> read_pair_response(std::string_view text) {
  // The order of these names fixes the indices given to take() below, so the two must change
  // together.
  StringRecordReader reader("PairResponse", {"server_fingerprint", "ca_pem", "device_cert_pem", "device_key_pem"});
  if (auto err = reader.run(text)) return *err;
  return PairResponse{reader.take(0), reader.take(1), reader.take(2), reader.take(3)};
}

Result<ChannelError, std::string> read_channel_error(std::string_view text) {
  StringRecordReader reader("ChannelError", {"error"});
  if (auto err = reader.run(text)) return *err;
  return ChannelError{reader.take(0)};
}

}  // namespace qv::channel
