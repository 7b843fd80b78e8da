/*
 * Pairs this device with a gateway and stores the result. An address, a fingerprint pin and a
 * single-use code go in; a stored runtime entry that has answered a probe comes out. pair_runtime
 * drives the steps in a fixed order: check the input, make and protect a key, lock the store,
 * spend the code, validate the answer, insert, then probe. What can fail locally is mostly tried
 * before the code is spent, and later failures up to the probe carry advice that the code is used
 * up. The validation helpers tie the answer to the pin and to the local key before anything is
 * written.
 */
#include "adapter/remote/gateway_pairing.hpp"

#include <ctime>
#include <fstream>
#include <sstream>

#include "adapter/remote/adapter.hpp"
#include "adapter/remote/channel_client.hpp"
#include "adapter/remote/store.hpp"
#include "fingerprint.hpp"
#include "pem.hpp"
#include "platform/system/text.hpp"
#include "tls.hpp"

namespace qv::remote {

namespace {

// Given when the address has no colon at all; the longer rule below covers an address that has one
// but fails the host or port check.
constexpr std::string_view kShortAddressRule = "gateway address must be host:port";
constexpr std::string_view kAddressRule = "gateway address must be host:port (IPv6 is not supported)";
constexpr std::string_view kPinRule = "the fingerprint pin must be 32 hex chars, optionally 8 groups of 4";

bool is_host_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Accepts 1 to 65535 in decimal, with one optional leading plus and any leading zeros: "+8443" and
// "00443" pass, while "", "+", "0" and "65536" fail.
bool is_port(std::string_view port) {
    if (!port.empty() && port.front() == '+') port.remove_prefix(1);
    if (port.empty()) return false;
    unsigned long value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Checked after every digit, so value never grows past 655359 and a long run of digits
        // cannot overflow it.
        if (value > 65535) return false;
    }
    return value >= 1;
}

// Like is_host_byte plus the underscore, which a device name may hold but a gateway host may not.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

}  // namespace

ServiceError pair_shape_error() {
    return ServiceError::protocol("the gateway pairing response is not the channel pairing shape");
}
// verify_device_certificate opens its text with the same words when the certificate itself is
// refused, so both failures read alike to the operator.
ServiceError invalid_device_certificate_error(const channel::ChannelFault& fault) {
    return ServiceError::protocol("the gateway returned an invalid device certificate: " + channel::channel_fault_text(fault));
}
ServiceError invalid_device_keypair_error(const channel::ChannelFault& fault) {
    return ServiceError::protocol("the local device keypair is invalid: " + channel::channel_fault_text(fault));
}
// The fault's detail is dropped; the parameter keeps the signature in line with the two builders
// above.
ServiceError malformed_server_fingerprint_error(const channel::ChannelFault&) {
    return ServiceError::protocol("the gateway returned a malformed server fingerprint");
}

// Rebuilds the error through the factory of its own kind, so callers that branch on the kind see
// no change and only the text grows.
ServiceError with_spent_code_advice(ServiceError error) {
    std::string text = error.text() + std::string(kSpentCodeAdvice);
    switch (error.kind()) {
        case ServiceErrorKind::InvalidInput: return ServiceError::invalid_input(std::move(text));
        case ServiceErrorKind::ServiceUnavailable: return ServiceError::service_unavailable(std::move(text));
        case ServiceErrorKind::ServiceRejected: return ServiceError::service_rejected(std::move(text));
        case ServiceErrorKind::Protocol: return ServiceError::protocol(std::move(text));
        // Pairing makes no other kind after the exchange; one whose payload is not a sentence stays.
        default: return error;
    }
}

// Splits at the last colon. An IPv6 literal such as "[::1]:8443" leaves the host "[::1]", whose
// brackets and colons are no host bytes, so it gets the longer rule. The host is checked by its
// characters and length only and is not looked up here.
ServiceStatus check_gateway_address(std::string_view address) {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return unexpected(ServiceError::invalid_input(std::string(kShortAddressRule)));
    const std::string_view host = address.substr(0, colon);
    // 253 is the longest a DNS name can be in text form.
    bool ok = !host.empty() && host.size() <= 253 && is_port(address.substr(colon + 1));
    for (char c : host) ok = ok && is_host_byte(c);
    if (!ok) return unexpected(ServiceError::invalid_input(std::string(kAddressRule)));
    return {};
}

// The limit counts characters of the input, dropped ones included, not characters kept. With limit
// 3, "aéb-c" counts a, é and b, stops at the hyphen and gives "ab". The result is plain ASCII and
// may be empty.
std::string sanitize_device_name(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // A byte that is no continuation byte starts the next character.
        if ((byte & 0xC0) != 0x80 && chars++ == limit) break;
        // Every byte of a multi-byte character is 0x80 or above, so such a character vanishes
        // whole.
        if (byte < 0x80 && is_name_char(text[i])) out += text[i];
    }
    return out;
}

// Takes the first line of the file, trimmed and reduced to name characters. A missing or
// unreadable file, text that is not UTF-8, or a line with nothing usable in it all give the
// default name, so pairing never fails for want of a host name.
std::string device_name_from(const std::filesystem::path& hostname_file) {
    std::ifstream in(hostname_file, std::ios::binary);
    if (!in) return std::string(kDefaultDeviceName);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    if (in.bad() || !platform::is_valid_utf8(text)) return std::string(kDefaultDeviceName);
    std::string_view line = text;
    if (const auto lf = line.find('\n'); lf != std::string_view::npos) {
        line = line.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    std::string name = sanitize_device_name(platform::trim_unicode(line), 64);
    return name.empty() ? std::string(kDefaultDeviceName) : name;
}

// On a system without this file the default name is used.
std::string device_name() { return device_name_from("/etc/hostname"); }

// Returns the DER bytes of the first CERTIFICATE section and passes over sections with other
// labels. Damage in the text before that section is an error; whatever follows it is not read.
ServiceResult<std::vector<std::uint8_t>> first_gateway_certificate(std::string_view pem) {
    channel::PemReader reader(pem);
    for (;;) {
        auto section = reader.next();
        if (!section) return unexpected(ServiceError::protocol("the gateway returned an invalid PEM: " + section.error()));
        if (!section.value()) return unexpected(ServiceError::protocol("no CERTIFICATE block in the gateway PEM"));
        if (section.value()->label == "CERTIFICATE") return std::move(section.value()->der);
    }
}

// Checks that the device certificate verifies to the CA from the same answer at the current time.
// Only the first certificate of each PEM takes part, so intermediates bundled behind it are not
// considered.
ServiceStatus verify_device_certificate(std::string_view ca_pem, std::string_view device_cert_pem) {
    ensure_crypto_provider();
    auto ca = first_gateway_certificate(ca_pem);
    if (!ca) return unexpected(std::move(ca).error());
    auto device = first_gateway_certificate(device_cert_pem);
    if (!device) return unexpected(std::move(device).error());
    // std::time gives -1 on failure; the clamp turns that, or a clock set before 1970, into 0.
    const std::time_t now = std::max<std::time_t>(std::time(nullptr), 0);
    auto verdict = channel::verify_client_certificate(*ca, *device, now);
    if (verdict) return {};
    using Stage = channel::ClientCertificateRefusal::Stage;
    const auto& refusal = verdict.error();
    switch (refusal.stage) {
        case Stage::Anchor:
            return unexpected(ServiceError::protocol("the gateway returned an invalid CA certificate: " + refusal.text));
        case Stage::Certificate:
            return unexpected(ServiceError::protocol("the gateway returned an invalid device certificate: " + refusal.text));
        // Leaves the switch for the return below, which reports that both certificates were read
        // but the chain between them did not hold.
        case Stage::Path: break;
    }
    return unexpected(ServiceError::protocol("the device certificate does not verify to the paired gateway CA: " + refusal.text));
}

// Runs from the pin to the key to the chain and stops at the first failure. A malformed pin and
// the two mismatches are InvalidInput; parts of the answer or the local key that cannot be read,
// and a failed chain, are Protocol errors.
ServiceStatus validate_pair_response(const PairResponse& answer, std::string_view pin,
                                     std::string_view local_public_key_pem) {
    auto expected = channel::normalize_fingerprint(pin);
    if (!expected) return unexpected(ServiceError::invalid_input(std::string(kPinRule)));
    auto server = channel::normalize_fingerprint(answer.server_fingerprint);
    if (!server) return unexpected(malformed_server_fingerprint_error(server.error()));
    // Both sides are normalized first, so a pin typed in groups of four equals the same digits
    // written without a break.
    if (*server != *expected) {
        return unexpected(ServiceError::invalid_input("the gateway's server fingerprint does not match the pin"));
    }
    auto issued = channel::certificate_pem_fingerprint(answer.device_cert_pem);
    if (!issued) return unexpected(invalid_device_certificate_error(issued.error()));
    auto local = channel::public_key_pem_fingerprint(local_public_key_pem);
    if (!local) return unexpected(invalid_device_keypair_error(local.error()));
    // Ties the certificate to the key pair made for this pairing: one issued for another key would
    // be of no use with the private key that gets stored.
    if (*issued != *local) {
        return unexpected(ServiceError::invalid_input("the issued device certificate does not match the local device keypair"));
    }
    return verify_device_certificate(answer.ca_pem, answer.device_cert_pem);
}

// Sends the pairing request over a client configured with the pin. code_spent may be null;
// otherwise it is set on every path, to false at the start and again once the exchange has ended.
// It can be true together with an error: a 200 whose body is not the pairing shape gives
// pair_shape_error and a spent code.
ServiceResult<PairResponse> request_pairing(std::string_view address, std::string_view pin,
                                            const channel::PairRequest& request, bool* code_spent) {
    if (code_spent != nullptr) *code_spent = false;
    ensure_crypto_provider();
    auto config = channel::pinned_client_config(pin);
    if (!config) {
        return unexpected(ServiceError::invalid_input("the fingerprint pin is invalid: " + channel::channel_fault_text(config.error())));
    }
    auto http = build_gateway_http_client(std::move(config).value());
    if (!http) return unexpected(ServiceError::service_unavailable("the channel client could not be built: " + http.error()));
    const std::string body = channel::write_pair_request(request);
    // Refused before anything is sent, so the code is still good after this failure.
    if (body.size() > kMaxPairRequestBytes) {
        return unexpected(ServiceError::invalid_input("the pairing request exceeds the request size limit"));
    }
    // Stays 0 if no status is ever filled in, which falls outside 200 to 299 and so counts as not
    // spent.
    long status = 0;
    auto answer = read_gateway_response(*http, address, "https://" + std::string(address) + "/v1/pair", body, &status);
    // The gateway redeems the code before it answers: a success status says it is spent, whatever
    // becomes of the body.
    if (code_spent != nullptr) *code_spent = status >= 200 && status <= 299;
    if (!answer) return unexpected(std::move(answer).error());
    auto response = read_json_document<PairResponse>(*answer);
    if (!response) return unexpected(pair_shape_error());
    return std::move(*response);
}

// The returned runtime holds the private key in plain PEM, while the stored entry holds its
// protected form. An error means no entry of this pairing was meant to remain, except when the
// adapter cannot be created after the insert.
ServiceResult<StoredRuntime> pair_runtime(const std::filesystem::path& store, std::string_view address,
                                          std::string_view fingerprint, std::string_view code) {
    if (auto ok = check_gateway_address(address); !ok) return unexpected(std::move(ok).error());
    auto pin = channel::normalize_fingerprint(fingerprint);
    if (!pin) return unexpected(ServiceError::invalid_input(std::string(kPinRule)));
    auto canonical = channel::normalize_pairing_code(code);
    if (!canonical) {
        return unexpected(ServiceError::invalid_input("the pairing code is invalid: " + channel::channel_fault_text(canonical.error())));
    }
    // A gateway is known by its address text and key; a second pairing would only spend the
    // single-use code and then be refused at the insert.
    const std::string id = runtime_id_for(address, *pin);
    // Asked twice: once without the lock, to refuse a known gateway before a key is made, and
    // again under the lock, to catch a pairing stored in between, for example while an unlock
    // prompt was open.
    auto known_gateway = [&store, &id]() -> ServiceStatus {
        auto known = runtime_is_stored(store, id);
        if (!known) return unexpected(std::move(known).error());
        if (*known) return unexpected(ServiceError::invalid_input(std::string(kAlreadyPairedText)));
        return {};
    };
    if (auto fresh = known_gateway(); !fresh) return unexpected(std::move(fresh).error());

    auto keys = channel::generate_device_keypair();
    if (!keys) {
        return unexpected(ServiceError::protocol("could not generate the device keypair: " + channel::channel_fault_text(keys.error())));
    }
    // The key is only ever stored protected: protect it now, before the code is spent, and store
    // that form, so that a keyring locked meanwhile cannot fail the save after the gateway said yes.
    // Before the store's lock too: an unlock prompt waits on the operator.
    auto protected_key = protect_device_key(keys->private_key_pem);
    if (!protected_key) return unexpected(std::move(protected_key).error());

    // The store's lock before the code is spent, held through the insert: a store that another
    // process holds refuses the pairing while the code still serves, and no pairing of the same
    // gateway comes between the look above and the insert.
    auto held = hold_runtime_store(store);
    if (!held) return unexpected(std::move(held).error());
    if (auto fresh = known_gateway(); !fresh) return unexpected(std::move(fresh).error());

    const std::string name = device_name();
    channel::PairRequest request{channel::pairing_code_str(*canonical), channel::PairDevice{name, keys->public_key_pem}};
    bool code_spent = false;
    auto answer = request_pairing(address, *pin, request, &code_spent);
    // From the gateway's yes on, every failure says that the code cannot serve again.
    auto spent = [](ServiceError error) { return unexpected(with_spent_code_advice(std::move(error))); };
    // Without a success status the code may still serve, so the error goes back without the
    // advice.
    if (!answer) return code_spent ? spent(std::move(answer).error()) : unexpected(std::move(answer).error());
    if (auto valid = validate_pair_response(*answer, *pin, keys->public_key_pem); !valid) {
        return spent(std::move(valid).error());
    }

    // Cannot fail here, since validate_pair_response already normalized the same text and found it
    // equal to the pin. The id built from it is therefore the one looked up earlier.
    auto server = channel::normalize_fingerprint(answer->server_fingerprint);
    StoredRuntime runtime{runtime_id_for(address, *server),
                          std::string(address),
                          name,
                          *server,
                          std::move(answer->ca_pem),
                          std::move(answer->device_cert_pem),
                          std::move(keys->private_key_pem),
                          utc_now_text()};
    // Copied before the key is replaced: runtime keeps the plain key for the adapter below, and
    // sealed is the form that reaches the store.
    StoredRuntime sealed = runtime;
    sealed.device_key_pem = std::move(*protected_key);
    if (auto inserted = insert_runtime(*held, sealed); !inserted) return spent(std::move(inserted).error());
    // Released before the probe, so other users of the store do not wait on an exchange with the
    // gateway.
    held->release();

    auto adapter = RemoteAdapter::create(runtime);
    // The entry stays stored and the code has served it: no new code would help here.
    if (!adapter) return unexpected(std::move(adapter).error());
    if (auto probed = adapter->probe(); !probed) {
        // Only this entry, as written: the operator (in another window) may have removed it and
        // paired the same gateway again meanwhile.
        (void)remove_runtime_entry(store, sealed);
        return spent(std::move(probed).error());
    }
    return runtime;
}

// Has three outcomes: an error when the entry cannot be found or its adapter cannot be made, false
// when the probe fails, true when it succeeds. A caller must look at the value as well as at the
// result, because a failed probe is not an error here and its text is dropped.
ServiceResult<bool> test_paired_runtime(const std::filesystem::path& store, std::string_view id) {
    auto runtime = find_runtime(store, id);
    if (!runtime) return unexpected(std::move(runtime).error());
    auto adapter = RemoteAdapter::create(*runtime);
    if (!adapter) return unexpected(std::move(adapter).error());
    return static_cast<bool>(adapter->probe());
}

}  // namespace qv::remote
