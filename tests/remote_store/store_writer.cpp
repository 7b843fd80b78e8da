// qv-store-writer MODE STORE LABEL [ROUNDS]: one process of the store tests that change one store
// from several processes at once. It waits until its standard input ends, so that all start
// together, then:
//   churn  pairs a runtime of its own (the stand-in protection: no keyring needed) and, ROUNDS
//          times, pairs, selects and removes another one and selects "local" again;
//   seal   pairs a runtime of its own with a plain key, which the real per-user protection seals.
// Exits 0 when every change succeeded, else 1 with the failure on standard error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "adapter/remote/store.hpp"

namespace {

using namespace qv;
using namespace qv::remote;

StoredRuntime runtime_for(const std::string& label) {
    const std::string address = "gw-" + label + ".example:7443";
    const std::string fingerprint = "00112233445566778899aabbccddeeff";
    return StoredRuntime{runtime_id_for(address, fingerprint), address, label, fingerprint, "ca\n", "cert\n",
                         "-----BEGIN PRIVATE KEY-----\nkey-" + label + "\n-----END PRIVATE KEY-----\n",
                         "2026-01-02T03:04:05Z"};
}

platform::ProtectResult seal_stand_in(std::string_view plain) {
    return {true, "sealed:" + std::string(plain.rbegin(), plain.rend()), {}};
}
platform::ProtectResult open_stand_in(std::string_view sealed) {
    if (sealed.substr(0, 7) != "sealed:") return {};
    sealed.remove_prefix(7);
    return {true, std::string(sealed.rbegin(), sealed.rend()), {}};
}

bool ok(const ServiceStatus& r, const char* what, const std::string& label) {
    if (r) return true;
    std::fprintf(stderr, "qv-store-writer %s: %s failed: %s\n", label.c_str(), what, service_error_text(r.error()).c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: qv-store-writer churn|seal STORE LABEL [ROUNDS]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const std::filesystem::path store = argv[2];
    const std::string label = argv[3];
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 0;
    if (mode == "churn") install_key_protection({seal_stand_in, open_stand_in});

    char byte;
    while (::read(0, &byte, 1) > 0) {
    }

    if (!ok(insert_runtime(store, runtime_for(label)), "pairing", label)) return 1;
    if (mode == "seal") return 0;
    for (int i = 0; i < rounds; ++i) {
        const StoredRuntime extra = runtime_for(label + "-" + std::to_string(i));
        if (!ok(insert_runtime(store, extra), "pairing another", label) ||
            !ok(set_active_runtime_target(store, "remote:" + extra.id), "selecting", label) ||
            !ok(remove_runtime(store, extra.id), "removing", label) ||
            !ok(set_active_runtime_target(store, "local"), "selecting local", label)) {
            return 1;
        }
    }
    return 0;
}
