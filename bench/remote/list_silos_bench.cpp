// The list_silos command of the console against a paired remote runtime (the fake gateway holding 100
// silos), as the product runs it: through the dispatcher and the blocking pool, the active runtime
// resolved from the store for every command, the orphan clean-up, then the listing. Beside it, in
// alternating rounds, the curl program sending the same requests with the same bodies, the same
// client certificate and key and the gateway's CA, one process for a whole round.
//
//   remote_list_silos_bench [commands per round] [rounds]        (default 60 and 9)
//
// Connection policy on both sides: a new connection and a full TLS handshake for every request, no
// session resumed (the adapter forbids connection reuse; curl is given no-sessionid and
// "connection: close", so the gateway ends every connection). Figures: per-round ratios of the mean
// time per command, min / median / max. Goal: the command at most 1.1x curl.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapter/remote/adapter.hpp"
#include "commands/async_runtime.hpp"
#include "commands/dispatcher.hpp"
#include "commands/headless.hpp"
#include "gateway_peer.hpp"
#include "paired_gateway.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace rt = qv::remote::testing;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double cpu_ms(int who) {
    rusage u{};
    getrusage(who, &u);
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

struct Spread {
    double min, median, max;
};

Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

int fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    return 1;
}

// A curl config string value: backslash and double quote escaped.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    const int per_round = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
    const int rounds = argc > 2 ? std::max(3, std::atoi(argv[2])) : 9;
    if (std::system("curl --version >/dev/null 2>&1") != 0) return fail("the curl program is needed beside the command");

    qv::peers::GatewayPeer gateway;
    nlohmann::json silos = nlohmann::json::array();
    for (int i = 0; i < 100; ++i) silos.push_back({{"id", "silo-" + std::to_string(i)}, {"status", i % 2 ? "running" : "stopped"}});
    gateway.set_world(nlohmann::json{{"silos", silos}}.dump());
    const qv::StoredRuntime paired = rt::pair_with(gateway);

    const fs::path dir = fs::temp_directory_path() / ("qv-remote-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "remote-runtimes.json") << rt::store_json({paired}, "remote:" + paired.id);
    ::setenv("QUARNVALE_REMOTE_RUNTIMES_FILE", (dir / "remote-runtimes.json").c_str(), 1);
    // The identity for curl: the device certificate and key, and the gateway's CA.
    std::ofstream(dir / "cert.pem") << paired.device_cert_pem;
    std::ofstream(dir / "key.pem") << paired.device_key_pem;
    std::ofstream(dir / "ca.pem") << paired.ca_pem;
    fs::permissions(dir / "key.pem", fs::perms::owner_read | fs::perms::owner_write);

    auto pool = std::make_shared<qv::commands::AsyncRuntime>(qv::commands::AsyncRuntime::Options{4, {}});
    auto handler = qv::commands::make_invoke_dispatcher(qv::commands::make_host_bodies(), pool);
    auto app = std::make_shared<qv::commands::HeadlessApp>();
    auto command = [&]() -> bool {
        auto responder = std::make_shared<qv::commands::HeadlessResponder>();
        handler(qv::commands::Invocation{"list_silos", "{}", responder, app});
        auto s = responder->wait_for(std::chrono::seconds(30));
        return s && s->ok && nlohmann::json::parse(s->text).size() == 100;
    };

    // The requests of one command, exactly as the gateway received them, make curl's round.
    const std::size_t before = rt::requests_since(gateway).size();
    if (!command()) return fail("the list_silos command does not list the 100 silos");
    const auto sent = rt::requests_since(gateway, before);
    std::string config;
    for (int i = 0; i < per_round; ++i) {
        for (const auto& r : sent) {
            config += (config.empty() ? "" : "next\n");
            config += "url = " + quoted("https://" + gateway.address() + r.at("path").get<std::string>()) + "\n";
            config += "output = \"/dev/null\"\nfail\nsilent\nno-sessionid\n";
            config += "cert = " + quoted((dir / "cert.pem").string()) + "\nkey = " + quoted((dir / "key.pem").string()) +
                      "\ncacert = " + quoted((dir / "ca.pem").string()) + "\n";
            config += "header = \"content-type: application/json\"\nheader = \"connection: close\"\n";
            config += "data-binary = " + quoted(r.at("body").get<std::string>()) + "\n";
        }
    }
    std::ofstream(dir / "round.curl") << config;
    const std::string curl_round = "curl -K '" + (dir / "round.curl").string() + "'";

    // The adapter alone, kept for the whole run, and one made for every request (as before the
    // channel client was kept per runtime), for placing a gap.
    auto kept = qv::remote::RemoteAdapter::create(paired);
    if (!kept || !kept->list_silos()) return fail("the adapter does not list the silos");

    std::vector<double> ratio, command_ms, curl_ms, command_cpu, curl_cpu, kept_ms, fresh_ms;
    for (int round = 0; round < rounds; ++round) {
        double c_ms = 0, c_cpu = 0, k_ms = 0, f_ms = 0;
        auto run_commands = [&]() -> bool {
            const double cpu0 = cpu_ms(RUSAGE_SELF);
            const auto t0 = Clock::now();
            for (int i = 0; i < per_round; ++i)
                if (!command()) return false;
            c_ms = ms_since(t0) / per_round;
            c_cpu = (cpu_ms(RUSAGE_SELF) - cpu0) / per_round;
            return true;
        };
        double u_ms = 0, u_cpu = 0;
        auto run_curl = [&]() -> bool {
            const double cpu0 = cpu_ms(RUSAGE_CHILDREN);
            const auto t0 = Clock::now();
            if (std::system(curl_round.c_str()) != 0) return false;
            u_ms = ms_since(t0) / per_round;
            u_cpu = (cpu_ms(RUSAGE_CHILDREN) - cpu0) / per_round;
            return true;
        };
        // Alternating which side goes first, so neither always meets the machine as the other left it.
        const bool curl_first = round % 2 == 1;
        if (curl_first && !run_curl()) return fail("curl failed");
        if (!run_commands()) return fail("a list_silos command failed");
        if (!curl_first && !run_curl()) return fail("curl failed");

        auto t0 = Clock::now();
        for (int i = 0; i < per_round; ++i)
            if (!kept->list_silos()) return fail("the kept adapter's listing failed");
        k_ms = ms_since(t0) / per_round;
        t0 = Clock::now();
        for (int i = 0; i < per_round; ++i) {
            auto made = qv::remote::RemoteAdapter::create(paired);
            if (!made || !made->list_silos()) return fail("a fresh adapter's listing failed");
        }
        f_ms = ms_since(t0) / per_round;

        ratio.push_back(c_ms / u_ms);
        command_ms.push_back(c_ms);
        curl_ms.push_back(u_ms);
        command_cpu.push_back(c_cpu);
        curl_cpu.push_back(u_cpu);
        kept_ms.push_back(k_ms);
        fresh_ms.push_back(f_ms);
        std::printf("round %d: command %.3f ms (cpu %.3f) | curl %.3f ms (cpu %.3f) | ratio %.3f\n", round + 1, c_ms,
                    c_cpu, u_ms, u_cpu, c_ms / u_ms);
    }
    fs::remove_all(dir);

    auto line = [](const char* what, const std::vector<double>& v, const char* unit) {
        const Spread s = spread(v);
        std::printf("  %-52s %8.3f / %8.3f / %8.3f %s\n", what, s.min, s.median, s.max, unit);
    };
    std::printf("list_silos command, 100 silos, %zu gateway requests per command, %d commands x %d rounds\n",
                sent.size(), per_round, rounds);
    std::printf("  (min / median / max over the rounds)\n");
    line("command through the dispatcher, per command", command_ms, "ms");
    line("curl, the same requests, per command", curl_ms, "ms");
    line("command CPU of this process, per command", command_cpu, "ms");
    line("curl CPU, per command", curl_cpu, "ms");
    line("adapter kept, one listing", kept_ms, "ms");
    line("adapter made per listing, one listing", fresh_ms, "ms");
    line("command / curl, per-round ratio (goal <= 1.10)", ratio, "x");
    return 0;
}
