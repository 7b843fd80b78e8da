// A second process that downloads image "pi" into an images folder, as another desktop window or
// the headless tool would: its own fake workspace bridge, the image host and trusted key it is
// given, the test's fixed time. Prints each progress event as a line and exits 0 once the image is
// loaded, 1 otherwise.
//
//   qv-image-second-writer <images folder> <base URL> <key file> <unix time>
#include <cstdio>
#include <string>

#include "adapter/records/console_records.hpp"
#include "adapter/silo_images/image_host.hpp"
#include "adapter/silo_images/pipeline.hpp"
#include "fake_bridge.hpp"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: qv-image-second-writer <images folder> <base URL> <key file> <unix time>\n");
        return 2;
    }
    qv::peers::FakeBridge bridge;
    const std::string images = argv[1], base = argv[2], key = argv[3];
    const std::uint64_t now = std::stoull(argv[4]);
    qv::silo_images::ImageEnvironment env;
    env.base_url = [&] { return qv::silo_images::check_base_url(base); };
    env.signing_key = [&] { return std::filesystem::path(key); };
    env.images_dir = [&] { return std::filesystem::path(images); };
    env.bridge_address = [&] { return bridge.address(); };
    env.unix_now = [now] { return now; };
    qv::silo_images::ImageRunHooks hooks;
    hooks.emit = [](const qv::ImageProgressEvent& e) {
        std::printf("%s\n", qv::serialize_image_progress_event(e).c_str());
    };
    return qv::silo_images::run_image(env, hooks, "pi") ? 0 : 1;
}
