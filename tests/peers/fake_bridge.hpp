#pragma once
// A fake workspace bridge speaking the line protocol: one JSON request line per connection,
// one answer, then the connection is closed.
//
// In process:
//   qv::peers::FakeBridge bridge;                 // scenario "normal" on a free loopback port
//   qv::runtime::WorkspaceBridgeClient c(bridge.address());
//   bridge.set_scenario("fixed"); bridge.set_answer(R"({"ok":false})");
//   bridge.requests();                            // every request line received, in order
//
// Standalone (prints the port on its own line when asked, then serves until killed, or with
// --control until its input ends, taking the calls of this class's Windows half there):
//   qv-fake-bridge --port 0 --scenario normal --print-port [--host 127.0.0.1] [--answer TEXT]
//                  [--log FILE] [--control]
//
// Scenarios:
//   normal       an in-memory silo manager: Status, CreateWorkspace, StartWorkspace,
//                StopWorkspace, RecoverWorkspace, DestroyWorkspace, UpdateWorkspaceSecrets,
//                ListImages, ListImageStates, LoadImage, RunRedTeam, RedTeamStatus; an unknown
//                silo is refused with "workspace not found"; its one image is "demo-agent"
//                unless the bridge was given a catalogue of its own (see CatalogueImage)
//   fixed        answers the text given with set_answer / --answer, whatever was asked
//   close        closes the connection without answering
//   ok-missing   {"error":"x"}            ok-null   {"ok":null}
//   ok-false     {"ok":false}             ok-false-empty {"ok":false,"error":""}
//   overlong     a valid answer padded past 262144 bytes
//   non-utf8     an answer holding a byte that is not UTF-8
//   silence      reads the request, never answers, keeps the connection open
//   hang         accepts and never reads
//   refused      nothing listens on the port
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qv::peers {

// One image of a catalogue given to the bridge.
struct CatalogueImage {
    std::string record;  // its Image record (JSON), as ListImages answers it
    std::string name;    // the name LoadImage and ListImageStates give it
};

class FakeBridge {
public:
    explicit FakeBridge(std::string scenario = "normal", std::string host = "127.0.0.1", std::uint16_t port = 0);
    // Scenario "normal" on a free loopback port, holding these images instead of "demo-agent", as a
    // runtime would: each is missing until a LoadImage names it, and a CreateWorkspace is refused
    // unless its image_id is in the catalogue and loaded ("image-missing:NAME ..." when it is not).
    explicit FakeBridge(std::vector<CatalogueImage> catalogue);
    ~FakeBridge();
    FakeBridge(const FakeBridge&) = delete;
    FakeBridge& operator=(const FakeBridge&) = delete;

    std::uint16_t port() const { return port_; }
    // host:port, with brackets around an IPv6 host.
    std::string address() const {
        if (host_.find(':') != std::string::npos) return "[" + host_ + "]:" + std::to_string(port_);
        return host_ + ":" + std::to_string(port_);
    }
    void set_scenario(std::string scenario);
    void set_answer(std::string answer);
    std::vector<std::string> requests() const;
    int connections() const;
    // Appends every request line to this file as well.
    void set_log(std::string path);
    // Adds a silo as a CreateWorkspace with this request (JSON) would, without asking for its image:
    // one made while an image that has since gone was there.
    void add_silo(const std::string& create_request_json);
    // Times from this clock (an ISO 8601 UTC text): a new silo's created_at and updated_at, and
    // updated_at again whenever a silo changes. Without one every time is 2026-01-01T00:00:00Z.
    void set_clock(std::function<std::string()> now);
    // The ports a silo is given when it starts (or recovers), from whoever serves them: `assign` is
    // asked with the silo's id at each start and its ports go into the record (0 for one it could not
    // serve); `release` is told at each stop or destroy. Without them a silo's k-th place gives
    // 6200+k and 6113+k. Both run under the bridge's lock and must not call the bridge.
    struct SiloPorts {
        int viewer = 0;
        int terminal = 0;
    };
    void set_ports(std::function<SiloPorts(const std::string& id)> assign,
                   std::function<void(const std::string& id)> release);

private:
    struct State;
    void handle(int fd);

    std::unique_ptr<State> state_;
    std::string host_;
    std::uint16_t port_ = 0;
};

}  // namespace qv::peers
