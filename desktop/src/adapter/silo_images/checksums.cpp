/*
 * Computes SHA-256 digests through OpenSSL and turns a checksum list's text into a map from path
 * to digest. A hash object takes its bytes in pieces and is then finished once by hex(), the
 * sequence that sha256_hex() wraps for text already in memory. Parsed digests are lowered to the
 * same form that hex() produces, so the two compare directly.
 */
#include "adapter/silo_images/checksums.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "platform/system/text.hpp"

namespace qv::silo_images {

struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here;
        // freeing null does nothing.
        EVP_MD_CTX_free(state_->ctx);
        throw std::runtime_error("SHA-256 is not available");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()); }

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(state_->ctx, digest, &n);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (unsigned int i = 0; i < n; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0f];
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.hex();
}

bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

bool same_digest(std::string_view a, std::string_view b) {
    // The length checks must come first: std::equal is given no end for b and would read past a
    // shorter text.
    return is_sha256_hex(a) && is_sha256_hex(b) &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

Expected<ChecksumList, std::string> parse_checksum_list(std::string_view text) {
    ChecksumList out;
    std::size_t line_no = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // Steps past the newline; for a last line without one, start becomes size + 1 and the loop
        // ends.
        start = end + 1;
        ++line_no;
        // Lists with CRLF line ends parse too; otherwise the carriage return would become part of
        // the path.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
        auto bad = [line_no] { return unexpected("SHA256SUMS is malformed at line " + std::to_string(line_no)); };
        // "<hex><blank><blank or *><path>"
        if (line.size() < 67 || !is_sha256_hex(line.substr(0, 64)) || line[64] != ' ' || (line[65] != ' ' && line[65] != '*'))
            return bad();
        std::string_view path = line.substr(66);
        if (path.empty()) return bad();
        std::string hex(line.substr(0, 64));
        std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // emplace leaves an existing entry alone and reports false, so a repeated path is refused
        // even when both digests agree.
        if (!out.emplace(std::string(path), std::move(hex)).second)
            return unexpected("SHA256SUMS lists " + platform::utf8_lossy(path) + " twice");
    }
    return out;
}

}  // namespace qv::silo_images
