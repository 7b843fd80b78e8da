#pragma once
// The browser viewer of one running demo silo: a loopback HTTP server on the silo's viewer port that
// answers "/vnc.html" (the address the desktop opens) with a page saying what it stands for. The
// demo runs no browser inside its silos, so there is no desktop to show.
//
//   qv::demo::ViewerServer viewer(0, "alpha");  // 0: a port the system picks
//   if (!viewer.ok()) ...;  // the port is taken
//   viewer.port();          // the port it serves on
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace qv::demo {

class ViewerServer {
public:
    ViewerServer(std::uint16_t port, std::string silo_id);
    ~ViewerServer();
    ViewerServer(const ViewerServer&) = delete;
    ViewerServer& operator=(const ViewerServer&) = delete;
    bool ok() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }

private:
    void serve();

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::string page_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace qv::demo
