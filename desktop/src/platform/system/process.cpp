#include "platform/system/process.hpp"

namespace qv::platform {

std::optional<std::string> argument_fault(const ProcessSpec& spec) {
    if (spec.program.find('\0') != std::string::npos) return "the program name holds a NUL character";
    for (std::size_t i = 0; i < spec.args.size(); ++i)
        if (spec.args[i].find('\0') != std::string::npos)
            return "argument " + std::to_string(i + 1) + " holds a NUL character";
    return std::nullopt;
}

}  // namespace qv::platform
