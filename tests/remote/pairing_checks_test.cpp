// The checks of pairing that need no gateway: the address rule, the device name, and the checks of
// a pairing answer against the pin, the local key and the gateway's CA.
#include "adapter/remote/gateway_pairing.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fingerprint.hpp"
#include "pairing.hpp"
#include "support.hpp"

namespace qv::remote {
namespace {

namespace ct = channel::testing;
namespace fs = std::filesystem;

std::string status_text(const ServiceStatus& s) { return s ? "ok" : service_error_text(s.error()); }

TEST(PairingChecks, GatewayAddressRule) {
    const std::string s = "invalid input: gateway address must be host:port";
    const std::string l = "invalid input: gateway address must be host:port (IPv6 is not supported)";
    const struct {
        std::string address;
        std::string expected;
    } cases[] = {
        {"10.0.0.5:18090", "ok"},
        {"gw.example:1", "ok"},
        {"gw-1.example.:65535", "ok"},
        {"gw:+443", "ok"},
        {"gw:000443", "ok"},
        {std::string(253, 'a') + ":1", "ok"},
        {"gw.example", s},
        {"", s},
        {std::string(254, 'a') + ":1", l},
        {":443", l},
        {"gw:", l},
        {"gw:0", l},
        {"gw:65536", l},
        {"gw:4a3", l},
        {"gw:+", l},
        {"gw:++443", l},
        {"gw:-443", l},
        {"g_w:443", l},
        {"g w:443", l},
        {" gw:443", l},
        {"gw:443 ", l},
        {"[::1]:443", l},
        {"::1:443", l},
        {"g\xc3\xa9w:443", l},
    };
    for (const auto& c : cases) EXPECT_EQ(status_text(check_gateway_address(c.address)), c.expected) << c.address;
}

TEST(PairingChecks, DeviceNameFromTheHostnameFile) {
    const fs::path dir = fs::temp_directory_path() / ("qv-hostname-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string seventy(70, 'h');
    const struct {
        const char* name;
        std::optional<std::string> content;  // nullopt: no file
        std::string expected;
    } cases[] = {
        {"missing", std::nullopt, "quarnvale-desktop"},
        {"empty", "", "quarnvale-desktop"},
        {"starts with a line feed", "\nhost", "quarnvale-desktop"},
        {"plain", "lab-host\n", "lab-host"},
        {"carriage return and blanks", " \t lab.host_1 \r\nsecond", "lab.host_1"},
        {"blanks inside are dropped", "lab host\n", "labhost"},
        {"only characters outside the set", "\xc3\xa9\xc3\xa9!\n", "quarnvale-desktop"},
        {"non-ASCII letters dropped", "h\xc3\xb6st\n", "hst"},
        {"first 64 of 70", seventy, std::string(64, 'h')},
        {"invalid UTF-8", "ho\xffst\n", "quarnvale-desktop"},
    };
    for (const auto& c : cases) {
        const fs::path file = dir / "hostname";
        fs::remove(file);
        if (c.content) std::ofstream(file, std::ios::binary) << *c.content;
        EXPECT_EQ(device_name_from(file), c.expected) << c.name;
    }
    // 64 characters (of one to three bytes each) that are all dropped, then allowed ones.
    std::string dropped;
    for (int i = 0; i < 32; ++i) dropped += "\xe2\x80\x94!";
    std::ofstream(dir / "hostname", std::ios::binary) << dropped << "visible\n";
    EXPECT_EQ(device_name_from(dir / "hostname"), "quarnvale-desktop");
    EXPECT_EQ(sanitize_device_name(dropped + "visible", 71), "visible");
    fs::remove_all(dir);
}

struct Answers {
    ct::Pem ca, other_ca;
    // CAs that serve as anchors although their own certificate would not pass a path check.
    ct::Pem expired_ca, future_ca, server_auth_ca, signing_ca, constrained_ca;
    ct::Pem impostor_ca;  // the same name as `ca`, another key
    channel::DeviceKeyPair local;
    std::string pin;
};

const Answers& answers() {
    static const Answers a = [] {
        Answers k;
        k.ca = ct::make_certificate(ct::ca_options("gateway ca"), nullptr);
        k.other_ca = ct::make_certificate(ct::ca_options("other ca"), nullptr);
        auto expired = ct::ca_options("expired ca");
        expired.not_before_days = -30;
        expired.not_after_days = -1;
        k.expired_ca = ct::make_certificate(expired, nullptr);
        auto future = ct::ca_options("future ca");
        future.not_before_days = 2;
        future.not_after_days = 30;
        k.future_ca = ct::make_certificate(future, nullptr);
        auto server_auth = ct::ca_options("server auth ca");
        server_auth.extended_key_usage = "serverAuth";
        k.server_auth_ca = ct::make_certificate(server_auth, nullptr);
        auto signing = ct::ca_options("signing ca");
        signing.key_usage = "critical,digitalSignature";
        k.signing_ca = ct::make_certificate(signing, nullptr);
        auto constrained = ct::ca_options("constrained ca");
        constrained.name_constraints = "critical,permitted;DNS:lab.invalid";
        k.constrained_ca = ct::make_certificate(constrained, nullptr);
        k.impostor_ca = ct::make_certificate(ct::ca_options("gateway ca"), nullptr);
        k.local = *channel::generate_device_keypair();
        k.pin = *channel::certificate_pem_fingerprint(ct::make_certificate(ct::leaf_options("gateway"), &k.ca).cert);
        return k;
    }();
    return a;
}

// A device certificate from the gateway CA for the local key, with the chosen options.
std::string device_cert(std::function<void(ct::CertOptions&)> tweak = {}, const ct::Pem* issuer = nullptr) {
    auto o = ct::leaf_options("device");
    o.extended_key_usage = "clientAuth";
    o.key_pem = answers().local.private_key_pem;
    if (tweak) tweak(o);
    return ct::make_certificate(o, issuer ? issuer : &answers().ca).cert;
}

TEST(PairingChecks, PairAnswerAgainstPinKeyAndCa) {
    const Answers& k = answers();
    const std::string grouped = [&] {
        std::string out;
        for (std::size_t i = 0; i < 32; i += 4) {
            if (i) out += ':';
            out += k.pin.substr(i, 4);
        }
        for (auto& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return out;
    }();
    const std::string other_pin(32, 'e');
    const std::string no_verify = "invalid service response: the device certificate does not verify to the paired gateway CA: ";
    const struct {
        const char* name;
        PairResponse answer;
        std::string expected;  // exact, or a prefix ending in ": "
    } cases[] = {
        {"valid", {k.pin, k.ca.cert, device_cert(), "ignored"}, "ok"},
        {"fingerprint in another form", {grouped, k.ca.cert, device_cert(), ""}, "ok"},
        {"certificate without extended key usage", {k.pin, k.ca.cert, device_cert([](auto& o) { o.extended_key_usage = ""; }), ""},
         "ok"},
        {"CA PEM with a key section first", {k.pin, k.ca.key + k.ca.cert, device_cert(), ""}, "ok"},
        {"malformed server fingerprint", {"zz", k.ca.cert, device_cert(), ""},
         "invalid service response: the gateway returned a malformed server fingerprint"},
        {"server fingerprint of another key", {other_pin, k.ca.cert, device_cert(), ""},
         "invalid input: the gateway's server fingerprint does not match the pin"},
        {"no certificate", {k.pin, k.ca.cert, "", ""},
         "invalid service response: the gateway returned an invalid device certificate: certificate or key material is "
         "invalid: no CERTIFICATE block in PEM input"},
        {"certificate for another key", {k.pin, k.ca.cert, ct::make_certificate(ct::leaf_options("x"), &k.ca).cert, ""},
         "invalid input: the issued device certificate does not match the local device keypair"},
        {"only for server authentication",
         {k.pin, k.ca.cert, device_cert([](auto& o) { o.extended_key_usage = "serverAuth"; }), ""}, no_verify},
        {"signed with SHA-1", {k.pin, k.ca.cert, device_cert([](auto& o) { o.sha1_signature = true; }), ""}, no_verify},
        {"expired", {k.pin, k.ca.cert, device_cert([](auto& o) { o.not_before_days = -9; o.not_after_days = -1; }), ""},
         no_verify},
        {"issued by another CA", {k.pin, k.ca.cert, device_cert({}, &k.other_ca), ""}, no_verify},
        {"CA PEM without a certificate", {k.pin, k.ca.key, device_cert(), ""},
         "invalid service response: no CERTIFICATE block in the gateway PEM"},
        {"malformed CA PEM", {k.pin, "-----BEGIN CERTIFICATE-----\nAAAA\n", device_cert(), ""},
         "invalid service response: the gateway returned an invalid PEM: "},
        {"CA that is no certificate", {k.pin, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", device_cert(), ""},
         "invalid service response: the gateway returned an invalid CA certificate: "},
        // The CA is a trust anchor only: its subject, key and name constraints count, nothing else of
        // it; and the device certificate's key usage is not judged.
        {"expired CA", {k.pin, k.expired_ca.cert, device_cert({}, &k.expired_ca), ""}, "ok"},
        {"CA not valid yet", {k.pin, k.future_ca.cert, device_cert({}, &k.future_ca), ""}, "ok"},
        {"CA for server authentication only", {k.pin, k.server_auth_ca.cert, device_cert({}, &k.server_auth_ca), ""}, "ok"},
        {"CA with key usage digitalSignature only", {k.pin, k.signing_ca.cert, device_cert({}, &k.signing_ca), ""}, "ok"},
        {"device key usage keyEncipherment only",
         {k.pin, k.ca.cert, device_cert([](auto& o) { o.key_usage = "critical,keyEncipherment"; }), ""}, "ok"},
        {"within the CA's name constraints",
         {k.pin, k.constrained_ca.cert, device_cert([](auto& o) { o.subject_alt_name = "DNS:device.lab.invalid"; }, &k.constrained_ca), ""},
         "ok"},
        {"outside the CA's name constraints",
         {k.pin, k.constrained_ca.cert, device_cert([](auto& o) { o.subject_alt_name = "DNS:device.elsewhere.invalid"; }, &k.constrained_ca), ""},
         no_verify},
        {"signed by another key under the CA's name",
         {k.pin, k.ca.cert, device_cert({}, &k.impostor_ca), ""}, no_verify},
    };
    for (const auto& c : cases) {
        const std::string got = status_text(validate_pair_response(c.answer, k.pin, k.local.public_key_pem));
        if (c.expected.size() > 2 && c.expected.substr(c.expected.size() - 2) == ": ") {
            EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name << ": " << got;
            EXPECT_GT(got.size(), c.expected.size()) << c.name;
        } else {
            EXPECT_EQ(got, c.expected) << c.name;
        }
    }
    EXPECT_EQ(status_text(validate_pair_response({k.pin, k.ca.cert, device_cert(), ""}, k.pin, "no key")),
              "invalid service response: the local device keypair is invalid: subject public key info is invalid: "
              "missing PUBLIC KEY BEGIN line");
}

}  // namespace
}  // namespace qv::remote
