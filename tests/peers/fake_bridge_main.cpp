// qv-fake-bridge: the fake workspace bridge as a program; see fake_bridge.hpp for scenarios. With
// --control it takes the fixture's calls on its standard input (peer_control.hpp) and ends with it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "fake_bridge.hpp"
#include "peer_control.hpp"
#include "tcp_server.hpp"

namespace {

// The fixture's calls, as the Windows half of FakeBridge makes them.
std::vector<std::string> call(qv::peers::FakeBridge& bridge, const std::string& name, const std::vector<std::string>& args) {
    // Arguments are checked when they are fetched: a missing one throws before the bridge is
    // touched, and surplus ones are ignored.
    auto arg = [&](std::size_t i) -> const std::string& {
        if (i >= args.size()) throw std::invalid_argument(name + ": too few arguments");
        return args[i];
    };
    // Setters fall through to the empty list at the end, while queries return their own list. The
    // connection count travels as a single decimal string, which the Windows half reads back with
    // at(0) and stoi.
    if (name == "set_scenario") bridge.set_scenario(arg(0));
    else if (name == "set_answer") bridge.set_answer(arg(0));
    else if (name == "add_silo") bridge.add_silo(arg(0));
    else if (name == "requests") return bridge.requests();
    else if (name == "connections") return {std::to_string(bridge.connections())};
    else throw std::invalid_argument("no call " + name);
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1", scenario = "normal", answer, log;
    int port = 0;
    bool print_port = false, control = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the option's value by advancing the loop's own index, so the value is not then
        // parsed as an option itself. An option at the end of the line exits with status 2.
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
        else if (a == "--control") control = true;
        else {
            std::fprintf(stderr,
                         "usage: qv-fake-bridge [--host H] [--port N] [--scenario S] [--answer TEXT] [--log FILE] "
                         "[--print-port] [--control]\n");
            return 2;
        }
    }
    qv::peers::FakeBridge bridge(scenario, host, static_cast<std::uint16_t>(port));
    // The answer and the log are in place before the port is printed, so a parent that waits for
    // that line meets a fully configured bridge.
    bridge.set_answer(answer);
    if (!log.empty()) bridge.set_log(log);
    if (print_port) {
        std::printf("%u\n", bridge.port());
        // Output to a pipe is block buffered, and this process now stays in its serving loop.
        // Without the flush the waiting parent would not receive the port.
        std::fflush(stdout);
    }
    if (control) {
        qv::peers::control::serve([&](const std::string& name, const std::vector<std::string>& args) {
            return call(bridge, name, args);
        });
    } else {
        qv::peers::wait_for_termination();
    }
    return 0;
}
