// Pairing and the pairing test against the fake gateway (real TLS, written apart from the client),
// on a private keyring: every pin, mutual-TLS and gateway fault case in one table, then the
// single-use and ordering rules that need more than one exchange.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "adapter/remote/gateway_pairing.hpp"
#include "adapter/remote/store.hpp"
#include "fingerprint.hpp"
#include "gateway_peer.hpp"
#include "platform/system/clock.hpp"
#include "platform/system/file_lock.hpp"
#ifndef _WIN32
#include "file_size_limit.hpp"
#endif

namespace qv::remote {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using peers::GatewayPeer;
using namespace std::chrono_literals;

class PairingGateway : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gateway_ = new GatewayPeer(); }
    static void TearDownTestSuite() {
        delete gateway_;
        gateway_ = nullptr;
    }
    void SetUp() override {
        gateway_->reset();
        dir_ = fs::temp_directory_path() /
               ("qv-pairing-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        store_ = dir_ / "remote-runtimes.json";
    }
    void TearDown() override { fs::remove_all(dir_); }

    GatewayPeer& gateway() { return *gateway_; }
    std::vector<StoredRuntime> stored() { return load_runtime_store(store_, DeviceKeys::AsStored)->runtimes; }
    // The routes the gateway saw since the last reset, in order.
    std::vector<std::string> routes() {
        std::vector<std::string> out;
        for (const auto& r : json::parse(gateway().requests())) out.push_back(r.at("route").get<std::string>());
        return out;
    }
    static std::string text(const ServiceResult<StoredRuntime>& r) {
        return r ? std::string("paired") : service_error_text(r.error());
    }
    static std::string text(const ServiceResult<bool>& r) {
        return r ? (*r ? "answers" : "silent") : service_error_text(r.error());
    }

    static GatewayPeer* gateway_;
    fs::path dir_, store_;
};
GatewayPeer* PairingGateway::gateway_ = nullptr;

TEST_F(PairingGateway, PairsStoresAndProbes) {
    const std::string pin = gateway().fingerprint();
    std::string grouped;
    for (std::size_t i = 0; i < pin.size(); i += 4) {
        if (i) grouped += ' ';
        grouped += pin.substr(i, 4);
    }
    std::string lower_code = gateway().pairing_code();
    for (auto& c : lower_code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    auto paired = pair_runtime(store_, gateway().address(), grouped, lower_code);
    ASSERT_TRUE(paired) << service_error_text(paired.error());
    EXPECT_EQ(paired->id, runtime_id_for(gateway().address(), pin));
    EXPECT_EQ(paired->address, gateway().address());
    EXPECT_EQ(paired->name, device_name());
    EXPECT_EQ(paired->fingerprint, pin);
    EXPECT_EQ(paired->ca_pem, gateway().ca_pem());
    EXPECT_EQ(paired->device_key_pem.rfind("-----BEGIN PRIVATE KEY-----\r\n", 0), 0u);
    EXPECT_EQ(paired->created.size(), 20u);

    // The request: the canonical code, the device name and the public key of the stored key; then
    // the probe over mutual TLS with the issued certificate.
    const json seen = json::parse(gateway().requests());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["route"], "/v1/pair");
    EXPECT_EQ(seen[0]["client_fingerprint"], nullptr);
    const json request = json::parse(seen[0]["body"].get<std::string>());
    EXPECT_EQ(request["code"], gateway().pairing_code());
    EXPECT_EQ(request["device"]["name"], paired->name);
    EXPECT_EQ(*channel::public_key_pem_fingerprint(request["device"]["spki_pem"].get<std::string>()),
              *channel::certificate_pem_fingerprint(paired->device_cert_pem));
    EXPECT_EQ(seen[1]["route"], "/v1/workspace");
    EXPECT_EQ(json::parse(seen[1]["body"].get<std::string>()), json({{"method", "Status"}}));
    EXPECT_EQ(seen[1]["client_fingerprint"], *channel::certificate_pem_fingerprint(paired->device_cert_pem));

    // Stored (key protected, not active), found again with the same key, and tested.
    auto list = stored();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].device_key_pem.rfind("protected:v1:", 0), 0u);
    EXPECT_EQ(*active_runtime_target(store_), "local");
    EXPECT_EQ(*find_runtime(store_, paired->id), *paired);
    EXPECT_EQ(text(test_paired_runtime(store_, paired->id)), "answers");
}

// One table: the pin, the mutual TLS of the probe and the gateway's scripted faults during pairing.
TEST_F(PairingGateway, PinTlsAndGatewayFaults) {
    const std::string a = gateway().address();
    const std::string unreachable_tls = "service unavailable: the remote runtime at " + a +
                                        " is unreachable (TLS handshake refused: unexpected error: ";
    const std::string other_pin(32, 'a');
    // Once the gateway has said yes, its code is gone.
    const std::string spent = "; the pairing code is used up: pair again with a new code from the gateway";
    struct Case {
        const char* name;
        std::string fault;     // empty: none
        std::string pin;       // empty: the gateway's
        std::string expected;  // "paired", or the error text; a final '*' ends a prefix
        std::vector<std::string> routes;
    };
    const Case cases[] = {
        {"pin of another key", "", other_pin, unreachable_tls + "server certificate fingerprint does not match the pin)", {}},
        {"gateway shows another key", R"({"name":"wrong-server-key"})", "",
         unreachable_tls + "server certificate fingerprint does not match the pin)", {}},
        {"pin right, chain from another CA: pairing passes, the probe refuses it", R"({"name":"other-ca"})", "",
         unreachable_tls + "server certificate does not chain to the pinned CA)" + spent, {"/v1/pair"}},
        {"certificate issued for another key", R"({"name":"cert-for-other-key"})", "",
         "invalid input: the issued device certificate does not match the local device keypair" + spent, {"/v1/pair"}},
        {"certificate only for server authentication", R"({"name":"device-cert-server-auth-only"})", "",
         "invalid service response: the device certificate does not verify to the paired gateway CA: *", {"/v1/pair"}},
        {"403 with an error body", R"({"name":"status","status":403,"body":"{\"error\":\"pairing is closed\"}"})", "",
         "service rejected request: pairing is closed", {"/v1/pair"}},
        {"403 without a body", R"({"name":"status","status":403})", "",
         "service rejected request: the remote runtime rejected the request (status 403)", {"/v1/pair"}},
        {"answer of exactly 4 MiB", R"({"name":"body-size","bytes":4194304,"route":"/v1/pair"})", "", "paired",
         {"/v1/pair", "/v1/workspace"}},
        {"answer of 4 MiB and one byte", R"({"name":"body-size","bytes":4194305})", "",
         "invalid service response: the remote runtime response exceeds the 4 MiB limit" + spent, {"/v1/pair"}},
        {"answer not UTF-8", R"({"name":"non-utf8"})", "",
         "invalid service response: the remote runtime returned a non-UTF-8 response" + spent, {"/v1/pair"}},
        {"answer of another shape", R"({"name":"status","status":200,"body":"{\"ok\":true}"})", "",
         "invalid service response: the gateway pairing response is not the channel pairing shape" + spent, {"/v1/pair"}},
        {"redirect to http", R"({"name":"redirect","location":"http://)" + a + R"(/v1/pair"})", "",
         "service unavailable: the remote runtime at " + a + " is unreachable", {"/v1/pair"}},
        {"connection closed without an answer", R"({"name":"close"})", "",
         "service unavailable: the remote runtime at " + a + " is unreachable", {"/v1/pair"}},
        {"probe refused: the entry goes again", R"({"name":"status","status":500,"route":"/v1/workspace"})", "",
         "service rejected request: the remote runtime rejected the request (status 500)" + spent,
         {"/v1/pair", "/v1/workspace"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gateway().reset();
        fs::remove_all(dir_);
        if (!c.fault.empty()) gateway().set_fault(c.fault);
        auto r = pair_runtime(store_, a, c.pin.empty() ? gateway().fingerprint() : c.pin, gateway().new_code());
        const std::string got = text(r);
        if (c.expected.back() == '*') {
            EXPECT_EQ(got.substr(0, c.expected.size() - 1), c.expected.substr(0, c.expected.size() - 1)) << got;
        } else {
            EXPECT_EQ(got, c.expected);
        }
        EXPECT_EQ(stored().size(), r ? 1u : 0u);
        gateway().clear_fault();
        EXPECT_EQ(routes(), c.routes);
    }
}

TEST_F(PairingGateway, PairingTestOverMutualTls) {
    auto paired = pair_runtime(store_, gateway().address(), gateway().fingerprint(), gateway().new_code());
    ASSERT_TRUE(paired) << service_error_text(paired.error());
    const struct {
        const char* name;
        std::string fault;
        bool answers;
    } cases[] = {
        {"gateway up", "", true},
        {"gateway shows another key", R"({"name":"wrong-server-key"})", false},
        {"gateway key from another CA", R"({"name":"other-ca"})", false},
        {"workspace service refuses", R"({"name":"status","status":503,"route":"/v1/workspace"})", false},
        {"connection closed", R"({"name":"close"})", false},
        {"up again", "", true},
    };
    for (const auto& c : cases) {
        gateway().clear_fault();
        if (!c.fault.empty()) gateway().set_fault(c.fault);
        EXPECT_EQ(text(test_paired_runtime(store_, paired->id)), c.answers ? "answers" : "silent") << c.name;
    }
    gateway().clear_fault();
    EXPECT_EQ(service_error_text(test_paired_runtime(store_, "0c0c0c0c0c0c").error()),
              "silo no paired runtime with id 0c0c0c0c0c0c does not exist");
    EXPECT_EQ(service_error_text(test_paired_runtime(store_, "zz").error()),
              "invalid input: runtime id must be a short lowercase hex token");
    // A gateway that is gone: false, not an error.
    std::optional<GatewayPeer> gone(std::in_place);
    auto there = pair_runtime(store_, gone->address(), gone->fingerprint(), gone->pairing_code());
    ASSERT_TRUE(there) << service_error_text(there.error());
    gone.reset();
    EXPECT_EQ(text(test_paired_runtime(store_, there->id)), "silent");
}

// A pairing code serves once, and a gateway already paired is refused before its code is spent.
TEST_F(PairingGateway, SingleUseCodesAndKnownGateways) {
    const std::string code = gateway().new_code();
    auto first = pair_runtime(store_, gateway().address(), gateway().fingerprint(), code);
    ASSERT_TRUE(first) << service_error_text(first.error());

    gateway().reset();
    const std::string unused = gateway().new_code();
    auto again = pair_runtime(store_, gateway().address(), gateway().fingerprint(), unused);
    EXPECT_EQ(text(again), "invalid input: this gateway is already paired (same address and fingerprint)");
    EXPECT_TRUE(routes().empty()) << "nothing was sent";
    EXPECT_EQ(stored().size(), 1u);

    // Removed, the gateway pairs again, but not with the spent code; the unused one still works.
    ASSERT_TRUE(remove_runtime(store_, first->id));
    EXPECT_EQ(text(pair_runtime(store_, gateway().address(), gateway().fingerprint(), code)),
              "service rejected request: the pairing code has already been used");
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(text(pair_runtime(store_, gateway().address(), gateway().fingerprint(), unused)), "paired");
}

TEST_F(PairingGateway, InputsAndKeyProtectionAreCheckedBeforeAnythingIsSent) {
    const std::string a = gateway().address(), pin = gateway().fingerprint();
    const struct {
        std::string address, pin, code;
        std::string expected;
    } cases[] = {
        {"[::1]:443", pin, "AAAAAAAAA", "invalid input: gateway address must be host:port (IPv6 is not supported)"},
        {a, pin.substr(1), "AAAAAAAAA",
         "invalid input: the fingerprint pin must be 32 hex chars, optionally 8 groups of 4"},
        {a, pin, "AAAA-AAAA", "invalid input: the pairing code is invalid: pairing code is malformed: invalid Crockford "
                              "char '-'"},
        {a, pin, "AAAAUAAAA", "invalid input: the pairing code is invalid: pairing code is malformed: invalid Crockford "
                              "char 'U'"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(pair_runtime(store_, c.address, c.pin, c.code)), c.expected) << c.code;

    // No per-user protection: the key would have to be stored in the clear, so nothing is sent.
    auto previous = install_key_protection(KeyProtection{
        [](std::string_view) {
            platform::ProtectResult r;
            r.error = {platform::ProtectFailure::Unavailable, "the Secret Service is not reachable"};
            return r;
        },
        {}});
    EXPECT_EQ(text(pair_runtime(store_, a, pin, gateway().new_code())),
              "service unavailable: the device key cannot be protected (the Secret Service is not reachable)");
    install_key_protection(std::move(previous));
    EXPECT_TRUE(routes().empty());
    EXPECT_FALSE(fs::exists(store_));
}

// The key is protected once, before the code is spent, and stored in that form: a keyring that
// locks while the gateway answers cannot fail the save of a pairing the gateway already made.
TEST_F(PairingGateway, TheKeyIsProtectedOnceBeforeTheCodeIsSpent) {
    int seals = 0;
    auto previous = install_key_protection(KeyProtection{
        [&seals](std::string_view plain) {
            platform::ProtectResult r;
            if (seals++ > 0) {
                r.error = {platform::ProtectFailure::Locked, "the keyring is locked; unlock it and try again"};
            } else {
                r.ok = true;
                r.bytes = "sealed:" + std::string(plain);
            }
            return r;
        },
        [](std::string_view sealed) {
            platform::ProtectResult r;
            r.ok = sealed.rfind("sealed:", 0) == 0;
            if (r.ok) r.bytes = std::string(sealed.substr(7));
            return r;
        }});
    auto paired = pair_runtime(store_, gateway().address(), gateway().fingerprint(), gateway().new_code());
    auto found = paired ? find_runtime(store_, paired->id) : ServiceResult<StoredRuntime>(unexpected(paired.error()));
    install_key_protection(std::move(previous));
    ASSERT_TRUE(paired) << text(paired);
    EXPECT_EQ(seals, 1);
    ASSERT_TRUE(found) << service_error_text(found.error());
    EXPECT_EQ(found->device_key_pem, paired->device_key_pem);
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored()[0].device_key_pem.rfind("protected:v1:", 0), 0u);
}

// The answer's head arrives and its body stalls: past the body's 30 seconds (the platform clock,
// moved here) the pairing fails as a dropped response and nothing is stored. The gateway said yes,
// so the code is gone; and all the while the store's lock was held, so no other process came between.
TEST_F(PairingGateway, StalledAnswerBody) {
    auto clock = std::make_shared<platform::VirtualClock>();
    platform::ScopedClock use(clock);
    gateway().set_fault(R"({"name":"stall-body","ms":60000})");
    std::atomic<bool> done{false};
    std::optional<platform::LockResult> other_process;
    std::thread mover([&] {
        while (!done && routes().empty()) std::this_thread::sleep_for(20ms);
        // Room for the client to read the head before the clock jumps past the body's period. What
        // it has read is not told outside; it reads at once, and the room is for a loaded machine.
        std::this_thread::sleep_for(2s);
        platform::FileLock other;
        std::error_code ec;
        other_process = other.try_lock(store_lock_path(store_), ec);
        other.unlock();
        clock->advance(31s);
    });
    const std::string code = gateway().new_code();
    auto r = pair_runtime(store_, gateway().address(), gateway().fingerprint(), code);
    done = true;
    mover.join();
    EXPECT_EQ(text(r), "service unavailable: the remote runtime at " + gateway().address() +
                           " dropped the response: the body did not arrive within 30 seconds; the pairing code is used "
                           "up: pair again with a new code from the gateway");
    EXPECT_EQ(other_process, platform::LockResult::Busy);
    EXPECT_FALSE(fs::exists(store_));
    gateway().clear_fault();
    EXPECT_EQ(text(pair_runtime(store_, gateway().address(), gateway().fingerprint(), code)),
              "service rejected request: the pairing code has already been used");
}

// A store that another process holds (or a hung one) refuses the pairing after a bounded wait, before
// anything is sent: the same code pairs once the store is free.
TEST_F(PairingGateway, ABusyStoreSpendsNoCode) {
    fs::create_directories(dir_);
    platform::FileLock holder;
    std::error_code ec;
    ASSERT_EQ(holder.try_lock(store_lock_path(store_), ec), platform::LockResult::Taken) << ec.message();
    const std::string code = gateway().new_code();
    auto clock = std::make_shared<platform::VirtualClock>();
    const auto began = std::chrono::steady_clock::now();
    {
        platform::ScopedClock use(clock);
        EXPECT_EQ(text(pair_runtime(store_, gateway().address(), gateway().fingerprint(), code)),
                  "service unavailable: the paired-runtime store is busy: another Quarnvale process holds it; try again");
    }
    // The wait is the store's bound. The clock's own time counts towards it too, and on a loaded
    // machine that is more than a moment: the pauses and the real time make it up together.
    const auto real = std::chrono::steady_clock::now() - began;
    EXPECT_GE(clock->total_slept() + real, 5s);
    EXPECT_LE(clock->total_slept(), 5s);
    EXPECT_TRUE(routes().empty()) << "the code was sent";
    holder.unlock();
    EXPECT_EQ(text(pair_runtime(store_, gateway().address(), gateway().fingerprint(), code)), "paired");
}

#ifndef _WIN32
// The store cannot be written once the gateway has said yes (a file size limit cuts the write): the
// text says that a new code is needed, and so it is.
TEST_F(PairingGateway, AStoreThatCannotBeWrittenAfterTheGatewaySaidYesAsksForANewCode) {
    const std::string code = gateway().new_code();
    std::optional<ServiceResult<StoredRuntime>> r;
    {
        qv::peers::FileSizeLimit small(64);
        ASSERT_TRUE(small.applied());
        r.emplace(pair_runtime(store_, gateway().address(), gateway().fingerprint(), code));
    }
    EXPECT_EQ(text(*r), "service unavailable: the paired-runtime store could not be written (FileTooLarge); the pairing "
                       "code is used up: pair again with a new code from the gateway");
    EXPECT_EQ(routes(), std::vector<std::string>{"/v1/pair"});
    EXPECT_FALSE(fs::exists(store_));
    EXPECT_EQ(text(pair_runtime(store_, gateway().address(), gateway().fingerprint(), code)),
              "service rejected request: the pairing code has already been used");
}
#endif

// The probe fails (its answer stalls past the body's 30 seconds) after, in another window, the
// operator removed the new entry and paired the same gateway again: the failed pairing takes back
// its own entry only, and the later pairing stays.
TEST_F(PairingGateway, AFailedProbeTakesBackOnlyItsOwnEntry) {
    auto clock = std::make_shared<platform::VirtualClock>();
    platform::ScopedClock use(clock);
    gateway().set_fault(R"({"name":"stall-body","ms":60000,"route":"/v1/workspace"})");
    std::optional<StoredRuntime> later;
    std::atomic<bool> done{false};
    std::thread other_window([&] {
        auto probing = [&] {
            const auto seen = routes();
            return std::find(seen.begin(), seen.end(), "/v1/workspace") != seen.end();
        };
        while (!done && !probing()) std::this_thread::sleep_for(20ms);
        if (auto entries = stored(); !done && entries.size() == 1) {
            StoredRuntime again = entries[0];
            again.created = "2030-01-01T00:00:00Z";
            if (remove_runtime(store_, again.id) && insert_runtime(store_, again)) later = again;
        }
        // Past the probe's time-outs, whichever part of the answer it waits for.
        while (!done) {
            clock->advance(31s);
            std::this_thread::sleep_for(50ms);
        }
    });
    auto r = pair_runtime(store_, gateway().address(), gateway().fingerprint(), gateway().new_code());
    done = true;
    other_window.join();
    EXPECT_EQ(text(r).rfind("service unavailable: the remote runtime at " + gateway().address() + " dropped the response", 0),
              0u)
        << text(r);
    ASSERT_TRUE(later) << "the other window's pairing was not stored";
    EXPECT_EQ(stored(), std::vector<StoredRuntime>{*later});
}

}  // namespace
}  // namespace qv::remote
