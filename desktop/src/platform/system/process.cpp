/*
 * Stateless helpers around a child's run: one refuses a spec before the spawn, the other bounds
 * what successive reads add to a stream's text.
 */
#include "platform/system/process.hpp"

#include <algorithm>

namespace qv::platform {

std::optional<std::string> argument_fault(const ProcessSpec& spec) {
    if (spec.program.find('\0') != std::string::npos) return "the program name holds a NUL character";
    for (std::size_t i = 0; i < spec.args.size(); ++i)
        if (spec.args[i].find('\0') != std::string::npos)
            return "argument " + std::to_string(i + 1) + " holds a NUL character";
    return std::nullopt;
}

void keep_output(std::string& sink, bool& cut, std::string_view data) {
    // The min stops the unsigned subtraction wrapping if `sink` is already over the bound; room is
    // then 0.
    const std::size_t room = kKeptOutputBytes - std::min(sink.size(), kKeptOutputBytes);
    // An exact fit is not a cut, and an earlier cut stays set.
    if (data.size() > room) cut = true;
    sink.append(data.substr(0, room));
}

}  // namespace qv::platform
