// The peer's side of the control line (peer_control.hpp).
#include <fcntl.h>

#include <iostream>

#include "peer_control.hpp"

namespace qv::peers::control {

void serve(const Call& call) {
    // Under wine the input is a socket that wine made non-blocking, which a stream reads as its end.
    const int flags = ::fcntl(0, F_GETFL);
    if (flags >= 0) ::fcntl(0, F_SETFL, flags & ~O_NONBLOCK);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::vector<std::string> answer;
        try {
            auto words = decode(line);
            if (words.empty()) throw std::invalid_argument("control line: no call");
            const std::string name = words.front();
            words.erase(words.begin());
            answer = call(name, words);
            answer.insert(answer.begin(), "ok");
        } catch (const std::exception& e) {
            answer = {"error", e.what()};
        }
        std::cout << encode(answer) << '\n' << std::flush;
    }
}

}  // namespace qv::peers::control
