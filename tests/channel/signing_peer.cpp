// The handshake-signing TLS server as a fixture: a program of its own (tests/peers), on the
// certificate and key that the test hands it.
#include <stdexcept>

#include "support.hpp"

namespace qv::channel::testing {

SigningPeer::SigningPeer(const Options& o) {
  const std::string& dir = dir_.path();
  write_file(dir + "/server.pem", o.server->cert);
  write_file(dir + "/server.key", o.server->key);
  std::vector<std::string> argv = {QV_TLS_SIGNING_PEER_PATH, "--cert", dir + "/server.pem", "--key", dir + "/server.key"};
  if (o.tls12_only) argv.insert(argv.end(), {"--max-tls", "1.2"});
  if (*o.sign_with != '\0') argv.insert(argv.end(), {"--sign-with", o.sign_with});
  if (o.corrupt_signature) argv.push_back("--corrupt-signature");
  process_ = std::make_unique<Subprocess>(argv);
  auto line = process_->read_line(60000);
  if (!line || line->rfind("port ", 0) != 0) throw std::runtime_error("the signing peer did not start");
  port_ = static_cast<unsigned short>(std::stoi(line->substr(5)));
}

SigningPeer::~SigningPeer() {
  process_->close_stdin();
  process_->wait(5000);
  process_.reset();
}

std::optional<std::string> SigningPeer::next_offer() {
  while (auto line = process_->read_line(60000)) {
    if (line->rfind("offered ", 0) == 0) return line->substr(8);
  }
  return std::nullopt;
}

}  // namespace qv::channel::testing
