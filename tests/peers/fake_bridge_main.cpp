// qv-fake-bridge: the fake workspace bridge as a program; see fake_bridge.hpp for scenarios.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fake_bridge.hpp"
#include "tcp_server.hpp"

int main(int argc, char** argv) {
    std::string host = "127.0.0.1", scenario = "normal", answer, log;
    int port = 0;
    bool print_port = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "qv-fake-bridge: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--port") port = std::atoi(next().c_str());
        else if (a == "--host") host = next();
        else if (a == "--scenario") scenario = next();
        else if (a == "--answer") answer = next();
        else if (a == "--log") log = next();
        else if (a == "--print-port") print_port = true;
        else {
            std::fprintf(stderr,
                         "usage: qv-fake-bridge [--host H] [--port N] [--scenario S] [--answer TEXT] [--log FILE] "
                         "[--print-port]\n");
            return 2;
        }
    }
    qv::peers::FakeBridge bridge(scenario, host, static_cast<std::uint16_t>(port));
    bridge.set_answer(answer);
    if (!log.empty()) bridge.set_log(log);
    if (print_port) {
        std::printf("%u\n", bridge.port());
        std::fflush(stdout);
    }
    qv::peers::wait_for_termination();
    return 0;
}
