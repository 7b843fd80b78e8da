#pragma once
// The control line of a peer program that serves a test program under wine from the Linux side
// (the in-process fixtures' calls, made from the other side): the test program writes one call per
// line to the peer's standard input, and the peer answers each with one line on its standard
// output. A line is words, one space apart, each "x" and the hex digits of its bytes, so that any
// bytes travel and none ends the line early; a call is its name and its arguments, an answer "ok"
// and its values or "error" and a text.
//
//   qv-fake-policy --port 0 --print-port --control      (the peer: serve(call) until its input ends)
//   x7365745f6368756e6b6564 x31                          -> set_chunked 1
//   x6f6b                                                <- ok
#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::peers::control {

inline std::string encode(const std::vector<std::string>& words) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string line;
    for (const auto& w : words) {
        if (!line.empty()) line += ' ';
        line += 'x';
        for (unsigned char c : w) {
            line += kDigits[c >> 4];
            line += kDigits[c & 15];
        }
    }
    return line;
}

// Throws std::invalid_argument on a line that is not such words.
inline std::vector<std::string> decode(std::string_view line) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        throw std::invalid_argument("control line: not a hex digit");
    };
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t end = std::min(line.find(' ', at), line.size());
        const std::string_view word = line.substr(at, end - at);
        if (word.empty() || word[0] != 'x' || word.size() % 2 == 0) throw std::invalid_argument("control line: not a word");
        std::string bytes;
        for (std::size_t i = 1; i < word.size(); i += 2)
            bytes += static_cast<char>(nibble(word[i]) * 16 + nibble(word[i + 1]));
        words.push_back(std::move(bytes));
        at = end + 1;
    }
    return words;
}

// The peer's side: answers calls until its standard input ends. `call` takes the name and the
// arguments and returns the values; what it throws is answered as the error.
using Call = std::function<std::vector<std::string>(const std::string& name, const std::vector<std::string>& args)>;
void serve(const Call& call);

}  // namespace qv::peers::control
