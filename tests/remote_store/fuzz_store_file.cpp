// Fuzz entry: any bytes as the paired-runtime store file. The store's readers, each reading the
// file afresh, agree: the whole store, its active target and the look-up of each runtime by id.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "adapter/remote/store.hpp"
#include "fuzzing/check.hpp"
#include "platform/system/text.hpp"

namespace qv::fuzzing {

namespace {

// One scratch folder per process, removed at exit.
struct Scratch {
    std::filesystem::path dir;
    Scratch() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qv-store-fuzz-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void check_error(const ServiceError& e) {
    check(e.kind() == ServiceErrorKind::Protocol || e.kind() == ServiceErrorKind::ServiceUnavailable,
          "an unreadable store is a protocol error or a read failure");
    check(platform::is_valid_utf8(service_error_text(e)), "the error's text is UTF-8");
}

}  // namespace

int store_file(const std::uint8_t* data, std::size_t size) {
    static Scratch scratch;
    const std::filesystem::path file = scratch.dir / "remote-runtimes.json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto shape = remote::load_runtime_store(file);
    auto active = remote::active_runtime_target(file);
    if (!shape) {
        check_error(shape.error());
        check(!active && active.error() == shape.error(), "the active target fails as the store does");
        return 0;
    }
    check(active && *active == shape->active, "the active target is the store's, as stored");
    for (const auto& rt : shape->runtimes) {
        auto found = remote::find_runtime(file, rt.id);
        if (!remote::is_runtime_id(rt.id)) {
            check(!found && found.error().kind() == ServiceErrorKind::InvalidInput, "a malformed id is refused");
            continue;
        }
        const StoredRuntime* first = nullptr;
        for (const auto& other : shape->runtimes)
            if (other.id == rt.id && !first) first = &other;
        if (found) check(*found == *first, "the look-up finds the first runtime with that id");
        else check(platform::is_valid_utf8(service_error_text(found.error())), "a failed look-up says why in UTF-8");
    }
    return 0;
}

}  // namespace qv::fuzzing

QV_FUZZ_TARGET(qv::fuzzing::store_file)
