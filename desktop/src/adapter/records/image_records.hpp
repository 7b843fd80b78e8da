// Image catalogue records: Image and ImageVariable (read and written), BridgeImage (read only).
//
//   auto images = qv::read_json_document<std::vector<qv::Image>>(text);
//   std::string json = qv::to_json(*images);  // five keys per image, four per variable
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "adapter/records/json_record.hpp"

namespace qv {

struct ImageVariable {
    std::string name;         // required
    std::string label;        // required
    std::string kind;         // required; "secret" or anything else for a plain variable
    std::string placeholder;  // absent: empty

    friend bool operator==(const ImageVariable&, const ImageVariable&) = default;
};

struct Image {
    std::string id;           // required
    std::string name;         // required
    std::string description;  // required
    std::string agent;        // absent: empty
    std::vector<ImageVariable> variables;

    friend bool operator==(const Image&, const Image&) = default;
};

// Whether the runtime holds an image. Read only: writing one writes all four keys (for tests).
struct BridgeImage {
    std::string name;                  // required
    std::optional<std::string> image;  // absent or null: none
    bool present = false;              // required
    std::optional<std::string> id;     // absent or null: none

    friend bool operator==(const BridgeImage&, const BridgeImage&) = default;
};

QV_DECLARE_JSON_CODEC(ImageVariable);
QV_DECLARE_JSON_CODEC(Image);
QV_DECLARE_JSON_CODEC(BridgeImage);

}  // namespace qv
