// qv-scripted-service: one of the scripted services as a program of the Linux side, for the test
// programs under wine; it takes the calls of the class's Windows half on its standard input
// (tests/peers/peer_control.hpp) and ends with it.
//   qv-scripted-service --service policy|bridge --print-port --control
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "peer_control.hpp"
#include "scripted_services.hpp"

namespace {

using Args = std::vector<std::string>;

// The reference points into args and lasts only as long as that list. An "answer" call with two
// arguments throws at index 2 with "answer: too few arguments".
const std::string& arg(const std::string& name, const Args& args, std::size_t i) {
    if (i >= args.size()) throw std::invalid_argument(name + ": too few arguments");
    return args[i];
}

// Only "calls" has a result; the setters return an empty list. An unknown name or a status that is
// not a number throws std::invalid_argument.
Args call(qv::test::ScriptedPolicy& policy, const std::string& name, const Args& args) {
    if (name == "set_log") policy.set_log(arg(name, args, 0));
    else if (name == "answer") policy.answer(arg(name, args, 0), std::stoi(arg(name, args, 1)), arg(name, args, 2));
    else if (name == "set_pending") policy.set_pending(arg(name, args, 0));
    else if (name == "calls") return policy.calls();
    else throw std::invalid_argument("no call " + name);
    return {};
}

Args call(qv::test::ScriptedBridge& bridge, const std::string& name, const Args& args) {
    // For "answers" the first argument is the method and the rest are its answers in turn: {"m",
    // a, b} sets a, then b, for m.
    if (name == "set_log") bridge.set_log(arg(name, args, 0));
    else if (name == "answers") bridge.answers(arg(name, args, 0), Args(args.begin() + 1, args.end()));
    else if (name == "calls") return bridge.calls();
    else throw std::invalid_argument("no call " + name);
    return {};
}

// Service needs an address() and a call() overload above, which is picked by its type.
template <class Service>
int serve() {
    Service service;
    const std::string address = service.address();
    std::printf("%s\n", address.substr(address.rfind(':') + 1).c_str());
    // Output to a pipe is held in a buffer, so without the flush a parent waiting for the port
    // would not see it.
    std::fflush(stdout);
    qv::peers::control::serve([&](const std::string& name, const Args& args) { return call(service, name, args); });
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string service;
    // An unknown argument, or --service without a value, clears the name and ends the loop, which
    // leads to the usage text and status 2. The other two flags are accepted but change nothing
    // here.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--service") == 0 && i + 1 < argc) service = argv[++i];
        else if (std::strcmp(argv[i], "--print-port") != 0 && std::strcmp(argv[i], "--control") != 0) service.clear(), i = argc;
    }
    if (service == "policy") return serve<qv::test::ScriptedPolicy>();
    if (service == "bridge") return serve<qv::test::ScriptedBridge>();
    std::fprintf(stderr, "usage: qv-scripted-service --service policy|bridge --print-port --control\n");
    return 2;
}
