// qv-fake-policy: the fake policy service as a program; see fake_policy.hpp for scenarios.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fake_policy.hpp"
#include "tcp_server.hpp"

int main(int argc, char** argv) {
    std::string scenario = "normal", token, raw, csrf_page;
    int port = 0, per_silo = 200;
    bool print_port = false, chunked = false, have_token = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "qv-fake-policy: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--port") port = std::atoi(next().c_str());
        else if (a == "--scenario") scenario = next();
        else if (a == "--token") token = next(), have_token = true;
        else if (a == "--raw-answer") raw = next();
        else if (a == "--csrf-page") csrf_page = next();
        else if (a == "--per-silo-status") per_silo = std::atoi(next().c_str());
        else if (a == "--chunked") chunked = true;
        else if (a == "--print-port") print_port = true;
        else {
            std::fprintf(stderr,
                         "usage: qv-fake-policy [--port N] [--scenario S] [--token T] [--chunked] "
                         "[--per-silo-status N] [--raw-answer TEXT] [--csrf-page TEXT] [--print-port]\n");
            return 2;
        }
    }
    qv::peers::FakePolicy policy(scenario, static_cast<std::uint16_t>(port));
    if (have_token) policy.set_expected_operator_token(token);
    policy.set_chunked(chunked);
    policy.set_per_silo_status(per_silo);
    policy.set_raw_answer(raw);
    if (!csrf_page.empty()) policy.set_csrf_page(csrf_page);
    if (print_port) {
        std::printf("%u\n", policy.port());
        std::fflush(stdout);
    }
    qv::peers::wait_for_termination();
    return 0;
}
