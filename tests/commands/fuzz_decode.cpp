// Fuzz target: any bytes as a command's argument object. Decoding either yields the values or one
// decode text of the fixed form; it never crashes or throws anything else.
#include "commands/decode.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    qv::commands::ArgumentReader reader("create_silo", text);
    auto expect_form = [](const qv::commands::DecodeError& e) {
        if (std::string_view(e.what()).rfind("invalid args `", 0) != 0) std::abort();
    };
    try { (void)reader.text("id"); } catch (const qv::commands::DecodeError& e) { expect_form(e); }
    try { (void)reader.u32("durationSeconds"); } catch (const qv::commands::DecodeError& e) { expect_form(e); }
    try { (void)reader.texts("allowedDestinations"); } catch (const qv::commands::DecodeError& e) { expect_form(e); }
    try { (void)reader.map("variables"); } catch (const qv::commands::DecodeError& e) { expect_form(e); }
    return 0;
}
