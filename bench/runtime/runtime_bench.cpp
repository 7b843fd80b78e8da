// Prints the cost of one call of each local runtime client against the test peers:
// a wsl.exe run (the stand-in), a workspace bridge call, a policy exchange and a state-changing
// policy call (two exchanges), plus chunked decoding of a 1 MiB body.
//
//   ./runtime_bench [iterations]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "adapter/policy/policy_client.hpp"
#include "adapter/runtime/bridge.hpp"
#include "adapter/runtime/wsl.hpp"
#include "fake_bridge.hpp"
#include "fake_policy.hpp"
#include "fake_wsl_env.hpp"

namespace {

void measure(const char* name, int n, const std::function<bool()>& call) {
    int failures = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) failures += call() ? 0 : 1;
    auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
    std::printf("%-34s %10.1f us/call  (%d calls, %d failed)\n", name, us, n, failures);
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 200;
    qv::peers::FakeWslEnv wsl;
    wsl.set_script(R"({"rules":[{"args":["--list","--verbose"],"responses":[{"stdout":"* quarnvale-ubuntu Running 2\n",)"
                   R"("stdout_encoding":"utf16le"}]}]})");
    measure("wsl --list --verbose (stand-in)", n / 4 + 1,
            [] { return qv::runtime::wsl_distro_state().state == qv::runtime::WslState::Running; });

    qv::peers::FakeBridge bridge;
    qv::runtime::WorkspaceBridgeClient client(bridge.address());
    measure("bridge ListImages", n, [&] { return qv::runtime::bridge_list_images(client).has_value(); });

    qv::peers::FakePolicy policy;
    auto pc = qv::policy::new_policy_client(policy.address());
    measure("policy GET /requests", n, [&] { return qv::policy::policy_list_pending(*pc).has_value(); });
    measure("policy default (CSRF + POST)", n,
            [&] { return qv::policy::policy_set_workspace_default(*pc, "alpha", true).has_value(); });

    std::string body;
    while (body.size() < (1u << 20)) body += "400\r\n" + std::string(1024, 'x') + "\r\n";
    body += "0\r\n\r\n";
    measure("chunked decode of 1 MiB", n / 10 + 1,
            [&] { return qv::policy::decode_chunked_body(body).has_value(); });
    return 0;
}
