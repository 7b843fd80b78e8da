// Argument decoding of the console commands: every argument is required, null is refused, and the
// failure texts are the ones the console shows.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::commands {

using StringMap = std::map<std::string, std::string>;

// Carries the complete page-visible text "invalid args `<key>` for command `<name>`: <reason>".
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads one command's argument object. Each accessor decodes one key or throws DecodeError.
class ArgumentReader {
public:
    ArgumentReader(std::string command, std::string_view args_json);
    ~ArgumentReader();
    ArgumentReader(const ArgumentReader&) = delete;
    ArgumentReader& operator=(const ArgumentReader&) = delete;

    std::string text(std::string_view key) const;
    std::uint32_t u32(std::string_view key) const;
    std::vector<std::string> texts(std::string_view key) const;
    StringMap map(std::string_view key) const;

private:
    struct Parsed;
    std::string command_;
    std::unique_ptr<Parsed> parsed_;
};

}  // namespace qv::commands
