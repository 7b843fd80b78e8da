#pragma once
// SHA-256 computed while bytes stream past, and the image host's signed checksum list.
//
//   qv::silo_images::Sha256 h;  h.update(piece); ...;  std::string hex = h.hex();
//   auto sums = qv::silo_images::parse_checksum_list(text);      // "<64 hex>  <file>" lines
//   if (auto it = sums->find("manifest.json"); it != sums->end()) ...
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "adapter/records/expected.hpp"

namespace qv::silo_images {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // The digest in lower-case hex; the object is spent afterwards.
    std::string hex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view bytes);

// 64 hexadecimal digits, either case.
bool is_sha256_hex(std::string_view text);
// Whether two SHA-256 texts name the same digest (hex compared without regard to case).
bool same_digest(std::string_view a, std::string_view b);

// File path to checksum (lower-case hex), from lines "<hex>  <path>" or "<hex> *<path>"; blank
// lines are skipped. A malformed line or a path listed twice fails with the line's number.
using ChecksumList = std::map<std::string, std::string, std::less<>>;
Expected<ChecksumList, std::string> parse_checksum_list(std::string_view text);

}  // namespace qv::silo_images
