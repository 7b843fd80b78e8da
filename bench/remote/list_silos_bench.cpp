// list_silos of 100 silos through the remote adapter against the fake gateway, beside the same
// request made by the curl program with the same client certificate, in the same run.
//
//   remote_list_silos_bench [requests]          (default 300)
//
// The adapter opens a connection of its own for every request and resumes no TLS session, so curl
// is measured the same way (a new connection and no session reuse per request, in one process),
// and also as one curl process per request. Goal: the adapter at most 1.2x curl's time per request.
#include "adapter/remote/adapter.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway_peer.hpp"
#include "paired_gateway.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Figures {
    double mean_ms, p50_ms, p99_ms;
};

Figures figures(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms) sum += v;
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    return {sum / ms.size(), at(0.50), at(0.99)};
}

int fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    return 1;
}

void print(const char* what, const Figures& f) {
    std::printf("  %-58s mean %7.3f ms  p50 %7.3f ms  p99 %7.3f ms\n", what, f.mean_ms, f.p50_ms, f.p99_ms);
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    if (std::system("curl --version >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "the curl program is needed beside the adapter\n");
        return 1;
    }
    qv::peers::GatewayPeer gateway;
    nlohmann::json silos = nlohmann::json::array();
    for (int i = 0; i < 100; ++i) silos.push_back({{"id", "silo-" + std::to_string(i)}, {"status", i % 2 ? "running" : "stopped"}});
    gateway.set_world(nlohmann::json{{"silos", silos}}.dump());
    const qv::StoredRuntime paired = qv::remote::testing::pair_with(gateway);

    // The same identity for curl: the device certificate and key, and the gateway's CA.
    const fs::path dir = fs::temp_directory_path() / ("qv-remote-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "cert.pem") << paired.device_cert_pem;
    std::ofstream(dir / "key.pem") << paired.device_key_pem;
    std::ofstream(dir / "ca.pem") << paired.ca_pem;
    fs::permissions(dir / "key.pem", fs::perms::owner_read | fs::perms::owner_write);
    const std::string url = "https://" + gateway.address() + "/v1/workspace";
    const std::string identity = "--cert '" + (dir / "cert.pem").string() + "' --key '" + (dir / "key.pem").string() +
                                 "' --cacert '" + (dir / "ca.pem").string() + "'";
    const std::string request = "-s -f -o /dev/null -H 'content-type: application/json' --data '{\"method\":\"Status\"}'";
    {
        // One entry per request (options do not carry over "next"): curl sends them in turn, each on
        // a connection of its own (the server closes it) and without resuming a TLS session.
        std::ofstream config(dir / "requests.curl");
        for (int i = 0; i < requests; ++i) {
            config << (i ? "next\n" : "") << "url = \"" << url << "\"\noutput = \"/dev/null\"\nfail\nno-sessionid\n"
                   << "cert = \"" << (dir / "cert.pem").string() << "\"\nkey = \"" << (dir / "key.pem").string()
                   << "\"\ncacert = \"" << (dir / "ca.pem").string() << "\"\n"
                   << "header = \"content-type: application/json\"\nheader = \"connection: close\"\n"
                   << "data = \"{\\\"method\\\":\\\"Status\\\"}\"\n";
        }
    }
    const std::string many = "curl -s -K '" + (dir / "requests.curl").string() + "'";

    auto adapter = qv::remote::RemoteAdapter::create(paired);
    if (!adapter || !adapter->list_silos() || adapter->list_silos()->size() != 100) {
        std::fprintf(stderr, "the adapter does not list the 100 silos\n");
        return 1;
    }
    std::vector<double> shared, fresh, curl_process;
    double curl_batch_ms = 0;
    // Interleaved rounds, so that every road sees the same machine state.
    const int rounds = 5;
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < requests / rounds; ++i) {
            auto t0 = Clock::now();
            auto listed = adapter->list_silos();
            shared.push_back(ms_since(t0));
            if (!listed || listed->size() != 100) return fail("the adapter's listing failed");

            t0 = Clock::now();
            auto made = qv::remote::RemoteAdapter::create(paired);
            auto again = made ? made->list_silos() : qv::ServiceResult<std::vector<qv::Silo>>(qv::unexpected(made.error()));
            fresh.push_back(ms_since(t0));
            if (!again || again->size() != 100) return fail("a fresh adapter's listing failed");

            t0 = Clock::now();
            if (std::system(("curl " + identity + " " + request + " '" + url + "'").c_str()) != 0)
                return fail("curl failed");
            curl_process.push_back(ms_since(t0));
        }
        auto t0 = Clock::now();
        if (std::system(many.c_str()) != 0) return fail("curl's batch failed");
        curl_batch_ms += ms_since(t0);
    }
    fs::remove_all(dir);

    const Figures a = figures(shared), f = figures(fresh), p = figures(curl_process);
    const double batch_per_request = curl_batch_ms / (rounds * requests);
    std::printf("list_silos, 100 silos, %zu requests each, over TLS with the device certificate\n", shared.size());
    print("adapter, one for every request", a);
    print("adapter made per request (as a command or job makes it)", f);
    std::printf("  %-58s mean %7.3f ms\n", "curl, one process, new connection per request", batch_per_request);
    print("curl, one process per request", p);
    std::printf("  adapter / curl (new connection each):   %.2fx  (goal <= 1.20x)\n", a.mean_ms / batch_per_request);
    std::printf("  adapter made per request / curl process: %.2fx\n", f.mean_ms / p.mean_ms);
    return 0;
}
