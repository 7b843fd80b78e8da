#include "adapter/silo_images/signature.hpp"

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include "platform/system/host.hpp"
#include "platform/system/descriptors.hpp"
#include "platform/system/stderr_diversion.hpp"

namespace qv::silo_images {

namespace {

constexpr std::uintmax_t kMaxKeyFileBytes = 1 << 20;

// Hashes accepted in a signature; anything older (SHA-1, MD5, RIPEMD-160) is refused by name.
constexpr std::array<std::string_view, 6> kStrongHashes{"SHA224", "SHA256", "SHA384", "SHA512", "SHA3-256", "SHA3-512"};

struct RnpText {
    char* p = nullptr;
    ~RnpText() { rnp_buffer_destroy(p); }
    std::string str() const { return p ? std::string(p) : std::string(); }
};

// A library handle released with its own destroy function.
template <class Handle, auto Destroy>
struct Owned {
    Handle h = nullptr;
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        if (h) Destroy(h);
    }
};
using Ffi = Owned<rnp_ffi_t, rnp_ffi_destroy>;
using Input = Owned<rnp_input_t, rnp_input_destroy>;
using Verify = Owned<rnp_op_verify_t, rnp_op_verify_destroy>;
using Key = Owned<rnp_key_handle_t, rnp_key_handle_destroy>;

bool from_memory(Input& in, std::string_view bytes) {
    return rnp_input_from_memory(&in.h, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), false) ==
           RNP_SUCCESS;
}

std::string upper_fingerprint(rnp_key_handle_t key) {
    RnpText fpr;
    if (rnp_key_get_fprint(key, &fpr.p) != RNP_SUCCESS) return "(unknown)";
    return fpr.str();
}

bool flag(rnp_result_t (*query)(rnp_key_handle_t, bool*), rnp_key_handle_t key) {
    bool v = false;
    return query(key, &v) == RNP_SUCCESS && v;
}

// Why `key` (or, for a subkey, its primary key) cannot vouch for anything at the ffi's time.
std::optional<std::string> key_problem(rnp_ffi_t ffi, rnp_key_handle_t key) {
    if (!flag(rnp_key_is_valid, key)) {
        Key primary;
        RnpText primary_fpr;
        if (flag(rnp_key_is_sub, key) && rnp_key_get_primary_fprint(key, &primary_fpr.p) == RNP_SUCCESS &&
            primary_fpr.p != nullptr)
            rnp_locate_key(ffi, "fingerprint", primary_fpr.p, &primary.h);
        const std::string who = "the image-signing key " + upper_fingerprint(primary.h ? primary.h : key);
        if (flag(rnp_key_is_revoked, key) || (primary.h && flag(rnp_key_is_revoked, primary.h)))
            return who + " has been revoked";
        if (flag(rnp_key_is_expired, key) || (primary.h && flag(rnp_key_is_expired, primary.h)))
            return who + " has expired";
        return who + " is not valid";
    }
    return std::nullopt;
}

// A line of the library's own diagnostics, "[function() source:line] text", which it writes to
// standard error whatever descriptor the ffi is given.
bool library_line(std::string_view line) {
    const auto call = line.find("() ");
    const auto end = line.find("] ");
    return line.starts_with('[') && call != std::string_view::npos && end != std::string_view::npos && call < end &&
           line.substr(call + 3, end - call - 3).find(':') != std::string_view::npos;
}

// Empty when the signature is acceptable, else why not.
std::string signature_problem(rnp_ffi_t ffi, rnp_op_verify_signature_t sig, std::uint64_t now_unix) {
    RnpText hash;
    if (rnp_op_verify_signature_get_hash(sig, &hash.p) == RNP_SUCCESS && hash.p != nullptr) {
        const std::string h = hash.str();
        bool strong = false;
        for (auto s : kStrongHashes) strong = strong || h == s;
        if (!strong) {
            const std::string shown = h == "SHA1" ? "SHA-1" : h;
            return "SHA256SUMS.asc is made with the " + shown + " hash, which is too weak to be trusted";
        }
    }
    const rnp_result_t status = rnp_op_verify_signature_get_status(sig);
    Key key;
    if (status == RNP_ERROR_KEY_NOT_FOUND || rnp_op_verify_signature_get_key(sig, &key.h) != RNP_SUCCESS || !key.h)
        return "SHA256SUMS.asc is not signed by the trusted image-signing key";
    if (auto problem = key_problem(ffi, key.h)) return "SHA256SUMS.asc cannot be trusted: " + *problem;
    switch (status) {
        case RNP_SUCCESS: return {};
        case RNP_ERROR_SIGNATURE_EXPIRED: {
            // The library says "expired" also for a signature made after the time it judges at.
            std::uint32_t created = 0;
            if (now_unix != 0 && rnp_op_verify_signature_get_times(sig, &created, nullptr) == RNP_SUCCESS &&
                created > now_unix)
                return std::string(kFutureSignatureText);
            return "the signature in SHA256SUMS.asc has expired";
        }
        default: return "the signature in SHA256SUMS.asc does not match SHA256SUMS";
    }
}

}  // namespace

std::filesystem::path signing_key_path() {
    const auto dir = platform::executable_dir();
    return dir ? *dir / kSigningKeyFileName : std::filesystem::path(kSigningKeyFileName);
}

Expected<SigningKey, std::string> read_signing_key(const std::filesystem::path& path) {
    const std::string named = "the trusted image-signing key file " + path.string();
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status)) return unexpected(named + " is missing; reinstall Quarnvale Desktop");
    if (!std::filesystem::is_regular_file(status)) return unexpected(named + " is not a file");
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > kMaxKeyFileBytes) return unexpected(named + " cannot be read");
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) return unexpected(named + " cannot be read");
    return SigningKey{path, std::move(text)};
}

Expected<void, std::string> verify_checksum_signature(const SigningKey& key, std::string_view data,
                                                      std::string_view signature, std::uint64_t now_unix) {
    const std::string no_key = "the trusted image-signing key file " + key.path.string() + " holds no OpenPGP public key";
    // The verdict below says all there is to say: the library's lines (one or more for every
    // refused signature) go nowhere. Declared first, so that it ends after every library handle.
    platform::StderrDiversion quiet(library_line);
    Ffi ffi;
    if (rnp_ffi_create(&ffi.h, "GPG", "GPG") != RNP_SUCCESS) return unexpected(std::string("OpenPGP is not available"));
    // Its other lines go to the stream of the ffi, which takes the descriptor over.
    const int null_fd = platform::open_null_descriptor();
    if (null_fd >= 0 && rnp_ffi_set_log_fd(ffi.h, null_fd) != RNP_SUCCESS) platform::close_descriptor(null_fd);
    // Validity of keys and signatures is judged at the caller's time, not the library's own.
    if (now_unix != 0) rnp_set_timestamp(ffi.h, now_unix);
    {
        Input in;
        if (!from_memory(in, key.armored)) return unexpected(no_key);
        RnpText results;
        if (rnp_import_keys(ffi.h, in.h, RNP_LOAD_SAVE_PUBLIC_KEYS, &results.p) != RNP_SUCCESS) return unexpected(no_key);
        std::size_t count = 0;
        if (rnp_get_public_key_count(ffi.h, &count) != RNP_SUCCESS || count == 0) return unexpected(no_key);
    }
    Input data_in, sig_in;
    Verify op;
    if (!from_memory(data_in, data) || !from_memory(sig_in, signature) ||
        rnp_op_verify_detached_create(&op.h, ffi.h, data_in.h, sig_in.h) != RNP_SUCCESS)
        return unexpected(std::string("SHA256SUMS.asc is not a readable OpenPGP signature"));
    // The outcome is judged signature by signature below; execute's own answer only says whether
    // the signature packets could be read at all.
    rnp_op_verify_execute(op.h);
    std::size_t count = 0;
    if (rnp_op_verify_get_signature_count(op.h, &count) != RNP_SUCCESS || count == 0)
        return unexpected(std::string("SHA256SUMS.asc is not a readable OpenPGP signature"));
    std::string first_problem;
    for (std::size_t i = 0; i < count; ++i) {
        rnp_op_verify_signature_t sig = nullptr;
        if (rnp_op_verify_get_signature_at(op.h, i, &sig) != RNP_SUCCESS) continue;
        std::string problem = signature_problem(ffi.h, sig, now_unix);
        if (problem.empty()) return {};
        if (first_problem.empty()) first_problem = std::move(problem);
    }
    if (first_problem.empty()) first_problem = "SHA256SUMS.asc is not a readable OpenPGP signature";
    return unexpected(std::move(first_problem));
}

}  // namespace qv::silo_images
