// qv-fake-policy: the fake policy service as a program; see fake_policy.hpp for scenarios. With
// --control it takes the fixture's calls on its standard input (peer_control.hpp) and ends with it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fake_policy.hpp"
#include "peer_control.hpp"
#include "tcp_server.hpp"

namespace {

// The fixture's calls, as the Windows half of FakePolicy makes them.
std::vector<std::string> call(qv::peers::FakePolicy& policy, const std::string& name, const std::vector<std::string>& args) {
    // Gives the i-th argument, or throws std::invalid_argument instead of reading past the end.
    // The reference points into args, so it holds until call() returns.
    auto arg = [&](std::size_t i) -> const std::string& {
        if (i >= args.size()) throw std::invalid_argument(name + ": too few arguments");
        return args[i];
    };
    // Lays a map out as one flat list, key before value, because an answer is a list of strings:
    // {a: 1, b: 2} becomes a, 1, b, 2. pairs() in fake_policy_win.cpp undoes this.
    auto flatten = [](const std::map<std::string, std::string>& m) {
        std::vector<std::string> out;
        for (const auto& [k, v] : m) out.insert(out.end(), {k, v});
        return out;
    };
    // Names and argument order must match what fake_policy_win.cpp sends; a name without a branch
    // here throws. Numbers arrive as decimal text, and std::stoi and its kin throw on text that is
    // no number. For the operator token, an empty list means std::nullopt, which differs from one
    // empty string.
    if (name == "set_scenario") policy.set_scenario(arg(0));
    else if (name == "set_raw_answer") policy.set_raw_answer(arg(0));
    else if (name == "set_slow_piece") policy.set_slow_piece(std::stoul(arg(0)));
    else if (name == "set_slow_delay") policy.set_slow_delay(std::chrono::milliseconds(std::stol(arg(0))));
    else if (name == "set_csrf_page") policy.set_csrf_page(arg(0));
    else if (name == "set_expected_csrf") policy.set_expected_csrf(arg(0));
    else if (name == "set_expected_operator_token")
        policy.set_expected_operator_token(args.empty() ? std::nullopt : std::optional<std::string>(args[0]));
    else if (name == "set_chunked") policy.set_chunked(arg(0) == "1");
    else if (name == "set_per_silo_status") policy.set_per_silo_status(std::stoi(arg(0)));
    else if (name == "force_answer") policy.force_answer(std::stoi(arg(0)), arg(1), arg(2));
    else if (name == "set_pending_json") policy.set_pending_json(arg(0));
    else if (name == "set_audit_json") policy.set_audit_json(arg(0));
    else if (name == "raw_requests") return policy.raw_requests();
    else if (name == "defaults") return flatten(policy.defaults());
    else if (name == "allowlists") return flatten(policy.allowlists());
    else throw std::invalid_argument("no call " + name);
    // Reached by the setters, which answer with an empty list.
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    std::string scenario = "normal", token, raw, csrf_page;
    int port = 0, per_silo = 200;
    bool print_port = false, chunked = false, have_token = false, control = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the option's value and moves i onto it, so the loop steps over it: for "--port
        // 8080" at i = 1 it returns argv[2], and the loop goes on at 3.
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
        else if (a == "--control") control = true;
        else {
            std::fprintf(stderr,
                         "usage: qv-fake-policy [--port N] [--scenario S] [--token T] [--chunked] "
                         "[--per-silo-status N] [--raw-answer TEXT] [--csrf-page TEXT] [--print-port] [--control]\n");
            return 2;
        }
    }
    qv::peers::FakePolicy policy(scenario, static_cast<std::uint16_t>(port));
    // have_token keeps "--token" with an empty value apart from no --token at all.
    if (have_token) policy.set_expected_operator_token(token);
    policy.set_chunked(chunked);
    policy.set_per_silo_status(per_silo);
    policy.set_raw_answer(raw);
    if (!csrf_page.empty()) policy.set_csrf_page(csrf_page);
    if (print_port) {
        // Comes after the options are applied, so whoever waits for the number finds them in
        // force.
        std::printf("%u\n", policy.port());
        // On a pipe stdout is fully buffered: without the flush the number would stay in the
        // buffer while the program waits below.
        std::fflush(stdout);
    }
    if (control) {
        qv::peers::control::serve([&](const std::string& name, const std::vector<std::string>& args) {
            return call(policy, name, args);
        });
    } else {
        qv::peers::wait_for_termination();
    }
    return 0;
}
