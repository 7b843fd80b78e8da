// The four runtime commands and list_runtimes through quarnvale-invoke, against the fake gateway and
// on a private keyring: pair, list, test, select and remove, and a store whose key cannot be opened.
#include <sys/stat.h>

#include "as_account.hpp"
#include "fixture.hpp"
#include "gateway_peer.hpp"

#include <fcntl.h>
#include <sys/file.h>

namespace qv::invoke_testing {
namespace {

// Keeps the keys in the order the answer wrote them.
using json = nlohmann::ordered_json;

class RemoteRuntimesTest : public InvokeTest {
protected:
    fs::path store() const { return root / "appdata" / "com.torvelin42.quarnvale" / "remote-runtimes.json"; }
    // The answer of an "ok" line as JSON; fails the test on an "err" line.
    json ok(const std::vector<std::string>& args) {
        auto run = invoke(args);
        EXPECT_EQ(run.exit_code, 0) << run.first();
        return run.first().rfind("ok ", 0) == 0 ? json::parse(run.first().substr(3)) : json();
    }
};

TEST_F(RemoteRuntimesTest, PairListTestSelectAndRemove) {
    peers::GatewayPeer gateway;
    const json added = ok({"add_remote_runtime", json{{"address", gateway.address()},
                                                      {"fingerprint", gateway.fingerprint()},
                                                      {"code", gateway.pairing_code()}}
                                                     .dump()});
    ASSERT_TRUE(added.contains("runtime")) << added;
    const json entry = added["runtime"];
    const std::string id = entry["id"];
    EXPECT_EQ(entry["address"], gateway.address());
    EXPECT_EQ(entry["fingerprint"], gateway.fingerprint());
    EXPECT_EQ(entry["active"], false);
    std::vector<std::string> keys;
    for (const auto& item : entry.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "address", "name", "fingerprint", "active", "paired_at"}));
    EXPECT_EQ(read(store()).find("PRIVATE KEY"), std::string::npos) << "the device key is stored protected";

    EXPECT_EQ(ok({"list_runtimes"}), json::array({entry}));
    EXPECT_EQ(ok({"pair_test", json{{"id", id}}.dump()}), json({{"ok", true}}));
    gateway.set_fault(R"({"name":"status","status":503})");
    EXPECT_EQ(ok({"pair_test", json{{"id", id}}.dump()}), json({{"ok", false}}));
    gateway.clear_fault();

    EXPECT_EQ(invoke({"set_active_runtime", json{{"target", " remote:" + id + " "}}.dump()}).first(), "ok null");
    EXPECT_EQ(ok({"list_runtimes"})[0]["active"], true);
    EXPECT_EQ(invoke({"set_active_runtime", R"({"target":"Local"})"}).first(),
              R"(err invalid input: the runtime target must be "local" or "remote:<id>")");
    EXPECT_EQ(invoke({"set_active_runtime", R"({"target":"remote:0c0c0c0c0c0c"})"}).first(),
              "err silo no paired runtime with id 0c0c0c0c0c0c does not exist");

    // Removing the active runtime puts the target back to local.
    EXPECT_EQ(invoke({"remove_remote_runtime", json{{"id", id}, {"other", 5}}.dump()}).first(), "ok null");
    EXPECT_EQ(ok({"list_runtimes"}), json::array());
    EXPECT_EQ(json::parse(read(store()))["active"], "local");
    EXPECT_EQ(invoke({"remove_remote_runtime", json{{"id", id}}.dump()}).first(),
              "err silo no paired runtime with id " + id + " does not exist");
}

TEST_F(RemoteRuntimesTest, FailuresAnswerTheirTextsAndStoreNothing) {
    peers::GatewayPeer gateway;
    const struct {
        json args;
        std::string line;
    } cases[] = {
        {{{"address", gateway.address()}, {"fingerprint", gateway.fingerprint()}, {"code", "AAAAUAAAA"}},
         "err invalid input: the pairing code is invalid: pairing code is malformed: invalid Crockford char 'U'"},
        {{{"address", gateway.address()}, {"fingerprint", gateway.fingerprint()}, {"code", "AAAAAAAAA"}},
         "err service rejected request: the pairing code is not valid"},
        {{{"address", gateway.address()}, {"fingerprint", std::string(32, 'a')}, {"code", gateway.pairing_code()}},
         "err service unavailable: the remote runtime at " + gateway.address() +
             " is unreachable (TLS handshake refused: unexpected error: server certificate fingerprint does not match the pin)"},
        {{{"fingerprint", 5}}, "err invalid args `address` for command `add_remote_runtime`: command add_remote_runtime "
                               "missing required key address"},
    };
    for (const auto& c : cases) EXPECT_EQ(invoke({"add_remote_runtime", c.args.dump()}).first(), c.line) << c.args;
    EXPECT_EQ(invoke({"pair_test", "{}"}).first(),
              "err invalid args `id` for command `pair_test`: command pair_test missing required key id");
    EXPECT_FALSE(fs::exists(store()));
}

// Another process holds the store (a hung one, here this test): the pairing gives up after the
// store's bounded wait with nothing sent, and the same code pairs once the store is free.
TEST_F(RemoteRuntimesTest, ABusyStoreSpendsNoCode) {
    peers::GatewayPeer gateway;
    fs::create_directories(store().parent_path());
    const fs::path lock = store().string() + ".lock";
    const int holder = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const std::string args =
        json{{"address", gateway.address()}, {"fingerprint", gateway.fingerprint()}, {"code", gateway.pairing_code()}}.dump();
    EXPECT_EQ(invoke({"add_remote_runtime", args}).first(),
              "err service unavailable: the paired-runtime store is busy: another Quarnvale process holds it; try again");
    EXPECT_EQ(json::parse(gateway.requests()), json::array()) << "the code was sent";
    ::close(holder);
    EXPECT_TRUE(ok({"add_remote_runtime", args}).contains("runtime"));
}

// A store copied from another account: its key cannot be opened here. That runtime alone fails,
// with a text naming it; the local target and the list keep working.
TEST_F(RemoteRuntimesTest, AKeyFromAnotherAccountFailsOnlyItsRuntime) {
    fs::create_directories(store().parent_path());
    std::ofstream(store()) << json{{"active", "remote:0a0a0a0a0a0a"},
                                   {"runtimes",
                                    {{{"id", "0a0a0a0a0a0a"}, {"address", "gw.example:7443"}, {"name", "elsewhere"},
                                      {"fingerprint", std::string(32, 'b')}, {"ca_pem", "ca"}, {"device_cert_pem", "c"},
                                      {"device_key_pem", "protected:v1:c2VhbGVkIGVsc2V3aGVyZSBieSBzb21lb25lIGVsc2U="},
                                      {"created", "2026-01-02T03:04:05Z"}}}}}
                                  .dump();
    const std::string cannot = "service unavailable: the device key of the paired runtime 0a0a0a0a0a0a at gw.example:7443 "
                               "cannot be unprotected (";
    EXPECT_EQ(ok({"list_runtimes"})[0]["active"], true);
    const std::string silos = invoke({"list_network_requests"}).first();
    EXPECT_EQ(silos.rfind("err " + cannot, 0), 0u) << silos;
    EXPECT_NE(silos.find("remove the runtime and pair it again"), std::string::npos) << silos;
    const std::string tested = invoke({"pair_test", R"({"id":"0a0a0a0a0a0a"})"}).first();
    EXPECT_EQ(tested.rfind("err " + cannot, 0), 0u) << tested;

    EXPECT_EQ(invoke({"set_active_runtime", R"({"target":"local"})"}).first(), "ok null");
    // The local runtime answers again (no operator token is stored here, which is the local error).
    EXPECT_EQ(invoke({"list_network_requests"}).first().rfind("err operator-token-missing: ", 0), 0u);
    EXPECT_NE(read(store()).find("protected:v1:c2VhbGVk"), std::string::npos) << "the key is kept as it was";
    EXPECT_EQ(invoke({"remove_remote_runtime", R"({"id":"0a0a0a0a0a0a"})"}).first(), "ok null");
    EXPECT_EQ(ok({"list_runtimes"}), json::array());
}

// With no folder of the user's known (no APPDATA, XDG_CONFIG_HOME or HOME, and no account entry: a
// container run with an arbitrary uid) the store lies in a folder named after the account in the
// temporary folder. What another account put there first, a folder at that name or a link, is not
// trusted, and neither is a store where the temporary folder itself would have held it: no runtime
// of theirs is listed or made active, and no command opens a connection to the gateway it names.
TEST_F(RemoteRuntimesTest, AsAnAccountWithoutFoldersNoStorePlantedInTheTemporaryFolderIsUsed) {
    if (!peers::can_act_as_another_account()) GTEST_SKIP() << "only root can act as another account";
    constexpr unsigned kUser = 4242, kOther = 4243;
    Listener theirs;  // the gateway that the planted store names
    const fs::path tmp = root / "tmp";
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    Env as_user = env;
    for (const char* name : {"APPDATA", "XDG_CONFIG_HOME", "HOME"}) as_user[name] = std::nullopt;
    as_user["TMPDIR"] = tmp.string();
    // A store of the other account's in `folder`, naming its gateway as the active runtime.
    auto plant = [&](const fs::path& folder) {
        fs::create_directories(folder / "com.torvelin42.quarnvale");
        std::ofstream(folder / "com.torvelin42.quarnvale" / "remote-runtimes.json")
            << json{{"active", "remote:0a0a0a0a0a0a"},
                    {"runtimes",
                     {{{"id", "0a0a0a0a0a0a"}, {"address", theirs.address()}, {"name", "theirs"},
                       {"fingerprint", std::string(32, 'b')}, {"ca_pem", "ca"}, {"device_cert_pem", "c"},
                       {"device_key_pem", "-----BEGIN PRIVATE KEY-----\nMIGH\n-----END PRIVATE KEY-----\n"},
                       {"created", "2026-01-02T03:04:05Z"}}}}}
                   .dump();
        for (const auto& p : {folder, folder / "com.torvelin42.quarnvale", folder / "com.torvelin42.quarnvale" / "remote-runtimes.json"})
            ASSERT_EQ(::chown(p.c_str(), kOther, kOther), 0);
    };
    const fs::path named = tmp / ("quarnvale-" + std::to_string(kUser));
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string listed;
    };
    const Case cases[] = {
        {"a folder at the account's name, of the other account's", [&] { plant(named); },
         "err service unavailable: the paired-runtime store is not used: " + named.string() +
             " belongs to another account (uid 4243); set XDG_CONFIG_HOME or HOME, or TMPDIR, to a folder of your own"},
        {"a link of the other account's at the account's name",
         [&] {
             plant(tmp / "elsewhere");
             fs::create_directory_symlink(tmp / "elsewhere", named);
             ASSERT_EQ(::lchown(named.c_str(), kOther, kOther), 0);
         },
         "err service unavailable: the paired-runtime store is not used: the link " + named.string() +
             " is not followed, as it belongs to another account (uid 4243) and lies in " + tmp.string() +
             ", to which others may add entries; remove the link as root"},
        {"a store in the temporary folder itself",
         [&] {
             plant(tmp / "shared");
             fs::rename(tmp / "shared" / "com.torvelin42.quarnvale", tmp / "com.torvelin42.quarnvale");
         },
         "ok []"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp);
        fs::create_directories(tmp);
        fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
        c.arrange();
        EXPECT_EQ(run_invoke_at(QV_INVOKE_PATH, {"list_runtimes"}, as_user, kUser).first(), c.listed);
        // Of the active runtime's commands, one that fails at once on the local runtime (no token).
        const std::string asked = run_invoke_at(QV_INVOKE_PATH, {"list_network_requests"}, as_user, kUser).first();
        EXPECT_EQ(asked.rfind("err ", 0), 0u) << asked;
        EXPECT_EQ(theirs.accepted(), 0) << asked;
    }
    // Nothing planted: the account's own folder is made there, and only the account may change it.
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
    EXPECT_EQ(run_invoke_at(QV_INVOKE_PATH, {"set_active_runtime", R"({"target":"local"})"}, as_user, kUser).first(),
              "ok null");
    struct stat st {};
    ASSERT_EQ(::stat((named / "com.torvelin42.quarnvale" / "remote-runtimes.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    ASSERT_EQ(::stat(named.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace qv::invoke_testing
