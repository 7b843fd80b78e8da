// A TLS server that signs its handshake as a test tells it to, for the client's checks of the
// server's handshake signature:
//
//   qv-tls-signing-peer --cert server.pem --key server.key [--max-tls 1.2] [--sign-with 0808] [--corrupt-signature]
//
// --sign-with <scheme, 4 hex digits>: the server signs with that scheme whatever the client
//   offered (it reads the client's list as if it held only that scheme; the handshake transcript
//   keeps the list as sent, so nothing but the signature check can tell).
// --corrupt-signature: the signing key's private half is another key's (an EC key only), so every
//   handshake signature fails under the certificate's key.
//
// Prints "port <n>" once it listens on 127.0.0.1, then per connection
// "offered <scheme>,<scheme>,..." (the client's list as sent, 4 hex digits each) and "handshake ok"
// or "handshake failed"; after a good handshake it echoes one line and closes. It ends when its
// standard input ends, so a test that dies never leaves it behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    std::string cert, key;
    bool tls12_only = false;
    std::optional<unsigned> sign_with;
    bool corrupt = false;
};

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "qv-tls-signing-peer: %s\n", why.c_str());
    ERR_print_errors_fp(stderr);
    std::exit(2);
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey read_key(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) fail("cannot open " + path);
    Pkey key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    if (!key) fail("cannot read the key in " + path);
    return key;
}

// The key's public half with the private scalar of a fresh key on the same curve. The TLS layer
// takes it for the certificate's key (it compares public halves only) and signs with it.
Pkey mismatched_private_half(EVP_PKEY* key) {
    char group[64] = {};
    unsigned char pub[256];
    std::size_t pub_len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) != 1 ||
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &pub_len) != 1) {
        fail("--corrupt-signature needs an EC key");
    }
    Pkey other(EVP_EC_gen(group));
    BIGNUM* priv = nullptr;
    if (!other || EVP_PKEY_get_bn_param(other.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv) != 1) fail("no second key");
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, pub_len);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* raw = nullptr;
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &raw, EVP_PKEY_KEYPAIR, params) != 1) {
        fail("cannot build the mismatched key");
    }
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(priv);
    return Pkey(raw);
}

// Notes the client's list and, with --sign-with, overwrites it in place before the server reads it.
int on_client_hello(SSL* ssl, int*, void* arg) {
    const auto* options = static_cast<const Options*>(arg);
    const unsigned char* data = nullptr;
    std::size_t len = 0;
    std::string offered = "offered ";
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_signature_algorithms, &data, &len) == 1 && len >= 2) {
        const std::size_t listed = std::min<std::size_t>((std::size_t{data[0]} << 8 | data[1]), len - 2) / 2;
        auto* entries = const_cast<unsigned char*>(data + 2);
        for (std::size_t i = 0; i < listed; ++i) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%s%02x%02x", i ? "," : "", entries[2 * i], entries[2 * i + 1]);
            offered += hex;
            if (options->sign_with) {
                entries[2 * i] = static_cast<unsigned char>(*options->sign_with >> 8);
                entries[2 * i + 1] = static_cast<unsigned char>(*options->sign_with & 0xff);
            }
        }
    }
    say(offered);
    return SSL_CLIENT_HELLO_SUCCESS;
}

void serve(SSL_CTX* ctx, int fd) {
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
        say("handshake failed");
    } else {
        say("handshake ok");
        std::string line;
        char c = 0;
        while (line.size() < 1024 && SSL_read(ssl, &c, 1) == 1) {
            line.push_back(c);
            if (c == '\n') break;
        }
        if (!line.empty()) SSL_write(ssl, line.data(), static_cast<int>(line.size()));
        SSL_shutdown(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--cert") o.cert = value();
        else if (arg == "--key") o.key = value();
        else if (arg == "--max-tls") o.tls12_only = value() == "1.2";
        else if (arg == "--sign-with") o.sign_with = static_cast<unsigned>(std::stoul(value(), nullptr, 16));
        else if (arg == "--corrupt-signature") o.corrupt = true;
        else fail("unknown argument " + arg);
    }
    if (o.cert.empty() || o.key.empty()) fail("--cert and --key are required");

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // Whatever the case asks for is served (SHA-1 included); the client decides.
    SSL_CTX_set_security_level(ctx, 0);
    if (o.tls12_only) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    // The TLS layer's own list of schemes to sign with leaves the SHA-1 ones out; asked for, they
    // are the list.
    if (o.sign_with == 0x0201u && SSL_CTX_set1_sigalgs_list(ctx, "RSA+SHA1") != 1) fail("no RSA+SHA1");
    if (o.sign_with == 0x0203u && SSL_CTX_set1_sigalgs_list(ctx, "ECDSA+SHA1") != 1) fail("no ECDSA+SHA1");
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    if (SSL_CTX_use_certificate_chain_file(ctx, o.cert.c_str()) != 1) fail("cannot use " + o.cert);
    Pkey key = read_key(o.key);
    if (o.corrupt) key = mismatched_private_half(key.get());
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) fail("the key does not suit the certificate");
    SSL_CTX_set_client_hello_cb(ctx, on_client_hello, &o);

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t addr_len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 8) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0) {
        fail(std::string("cannot listen: ") + std::strerror(errno));
    }
    std::thread([] {
        // The input may be a non-blocking socket (a test program under wine hands one over).
        char buf[256];
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n > 0) continue;
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd in{STDIN_FILENO, POLLIN, 0};
                ::poll(&in, 1, -1);
                continue;
            }
            break;
        }
        std::_Exit(0);
    }).detach();
    say("port " + std::to_string(ntohs(addr.sin_port)));
    while (true) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd >= 0) serve(ctx, fd);
    }
}
