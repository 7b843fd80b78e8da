// The fixture around the fake gateway: what other tests rely on when they start one.
#include "gateway_peer.hpp"

#include <signal.h>

#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using json = nlohmann::json;
using qv::peers::GatewayPeer;

TEST(GatewayPeer, ReadyLineGivesAddressPinCodeAndControl) {
    GatewayPeer gateway;
    EXPECT_TRUE(std::regex_match(gateway.address(), std::regex(R"(127\.0\.0\.1:\d+)"))) << gateway.address();
    EXPECT_NE(gateway.port(), 0);
    EXPECT_TRUE(std::regex_match(gateway.fingerprint(), std::regex("[0-9a-f]{32}"))) << gateway.fingerprint();
    // Nine characters from the digits and the capital letters without I, L, O and U.
    EXPECT_TRUE(std::regex_match(gateway.pairing_code(), std::regex("[0-9A-HJKMNP-TV-Z]{9}"))) << gateway.pairing_code();
    EXPECT_TRUE(std::regex_match(gateway.control(), std::regex(R"(http://127\.0\.0\.1:\d+)"))) << gateway.control();
    EXPECT_NE(gateway.ca_pem().find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    const std::string code = gateway.new_code();
    EXPECT_NE(code, gateway.pairing_code());
    // new_code has already posted to the control interface, so this also shows that control calls
    // are not recorded as requests.
    EXPECT_EQ(json::parse(gateway.requests()), json::array());
}

TEST(GatewayPeer, TwoGatewaysHaveTheirOwnKeys) {
    // Both run at the same time, so they cannot share a port.
    GatewayPeer a, b;
    EXPECT_NE(a.fingerprint(), b.fingerprint());
    EXPECT_NE(a.address(), b.address());
    EXPECT_NE(a.dir(), b.dir());
}

TEST(GatewayPeer, StopsItsProcessAndRemovesItsFolder) {
    // Copied out of the inner scope, whose end runs the destructor, to be checked once the gateway
    // is gone.
    int pid;
    std::string dir;
    {
        GatewayPeer gateway;
        pid = gateway.pid();
        dir = gateway.dir();
        // Signal 0 delivers nothing and just tells whether the process exists.
        ASSERT_EQ(::kill(pid, 0), 0);
    }
    // This needs the child to be reaped as well as ended: a zombie would still accept signal 0.
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(GatewayPeer, WorldIsSetReadAndResetToTheStart) {
    GatewayPeer gateway;
    const json start = json::parse(gateway.world());
    EXPECT_EQ(start.at("silos"), json::array());
    gateway.set_world(R"({"silos":[{"id":"solo","status":"running"}]})");
    const json changed = json::parse(gateway.world());
    ASSERT_EQ(changed.at("silos").size(), 1u);
    EXPECT_EQ(changed["silos"][0]["id"], "solo");
    // The world posted above names no terminal port, so the gateway has filled one in.
    EXPECT_NE(changed["silos"][0]["terminal_port"], 0);
    // Valid JSON, but an array where the world is an object; call turns the refusal into the
    // exception.
    EXPECT_THROW(gateway.set_world("[1,2]"), std::runtime_error);
    gateway.reset();
    EXPECT_EQ(json::parse(gateway.world()), start);
    EXPECT_EQ(json::parse(gateway.requests()), json::array());
}
TEST(GatewayPeer, ControlRefusalsThrowWithTheGatewaysReason) {
    GatewayPeer gateway;
    // Caught by hand, as the message is checked too: call puts the body of the gateway's answer in
    // it.
    try {
        gateway.set_fault(R"({"name":"no-such-fault"})");
        FAIL() << "an unknown fault was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("unknown fault"), std::string::npos) << e.what();
    }
    EXPECT_THROW(gateway.set_world("[1,2]"), std::runtime_error);
    // A known fault is accepted and cleared again; the test passes here if neither call throws.
    gateway.set_fault(R"({"name":"status","status":503,"times":1})");
    gateway.clear_fault();
}

TEST(GatewayPeer, DemoWorldHasSilosOfItsOwn) {
    GatewayPeer gateway("demo");
    const json world = json::parse(gateway.world());
    // An ASSERT, so that the test ends here rather than index into a shorter list.
    ASSERT_EQ(world.at("silos").size(), 3u);
    EXPECT_EQ(world["silos"][0]["id"], "orion");
    EXPECT_FALSE(world.at("pending").empty());
}
