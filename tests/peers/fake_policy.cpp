/*
 * Serves a small policy API over HTTP for tests and records the bytes each connection sends. A
 * front TcpServer takes the client connections and, depending on the scenario, either answers with
 * canned bytes itself or relays both directions to an httplib server on a loopback port, whose
 * handlers read and change the pending requests, history and per-silo tables. Setters, handlers
 * and the relay share one State under one mutex, so a test can change behaviour while the peer
 * runs. The backend must be accepting before the front starts, and shutdown goes the other way
 * round, front first.
 */
#include "fake_policy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tcp_server.hpp"

namespace qv::peers {

using json = nlohmann::json;

struct FakePolicy::State {
    // Guards the settings, tables and recorded bytes below, down to raw. The server objects after
    // them are set up by the constructor and used without it.
    mutable std::mutex mu;
    std::string scenario;
    std::string raw_answer;
    std::size_t slow_piece = 16;
    std::chrono::milliseconds slow_delay{50};
    std::string csrf_page = std::string("<html><script>const csrf = \"") + kDefaultCsrf + "\";</script></html>";
    std::string expected_csrf = kDefaultCsrf;
    // Empty means no operator check at all; a value makes the header compulsory for the handlers
    // that call admit.
    std::optional<std::string> operator_token;
    bool chunked = false;
    int per_silo_status = 200;
    // Status, body and content type, in that order, as admit unpacks them.
    std::optional<std::tuple<int, std::string, std::string>> forced;
    json pending = json::array();
    json audit = json::array();
    std::map<std::string, std::string> defaults, allowlists;
    std::vector<std::string> raw;

    httplib::Server http;
    int backend_port = 0;
    std::thread http_thread;
    std::unique_ptr<TcpServer> front;
};

namespace {

// Opens a blocking connection to the backend on loopback. The caller owns the returned descriptor
// and must close it; -1 means the connection failed and nothing is left open.
int connect_backend(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads one request (head and Content-Length body) into `out`.
void read_request(const TcpServer& server, int fd, std::string& out) {
    char buf[8192];
    for (;;) {
        // The buffer is searched again after every read because the blank line may arrive split
        // across two reads.
        std::size_t head_end = out.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            std::size_t length = 0;
            std::string lower = out.substr(0, head_end);
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The head was lowercased because header names are case-insensitive. The 15 skipped
            // characters are "content-length:" itself, and strtoul passes over the blank after it.
            // Without the header the length stays 0 and the request ends at the blank line.
            if (auto at = lower.find("content-length:"); at != std::string::npos)
                length = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
            // The 4 is the blank line's CR LF CR LF. With the head ending at offset 100 and a
            // length of 20, the request is complete at 124 bytes.
            if (out.size() >= head_end + 4 + length) return;
        }
        // Two seconds without data, a close or an error all end the read quietly, leaving in `out`
        // whatever had arrived.
        if (!server.wait_readable(fd, 2000)) return;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Formats as UTC in whole seconds, for example 2026-01-01T00:00:00Z, which is 20 characters and
// fits the buffer with its terminator.
std::string iso_time(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace

FakePolicy::FakePolicy(std::string scenario, std::uint16_t port) : state_(std::make_unique<State>()) {
    State& st = *state_;
    st.scenario = std::move(scenario);
    // Neither server is started here, so the destructor has to cope with an empty front and a
    // thread that never ran. The port is still reported, giving clients an address to fail
    // against.
    if (st.scenario == "refused") {
        port_ = port != 0 ? port : unused_port();
        return;
    }

    // Handlers call this with the mutex held, since it reads the chunked setting. They capture it
    // by copy because they outlive this constructor; the State it refers to lives on the heap as
    // long as the peer.
    auto reply = [&st](httplib::Response& res, int status, const std::string& body,
                       const std::string& type = "application/json") {
        res.status = status;
        if (st.chunked && !body.empty()) {
            // The library pulls the chunks after the handler has returned, so the body needs
            // shared ownership rather than a reference to the handler's string.
            auto shared = std::make_shared<std::string>(body);
            res.set_chunked_content_provider(type, [shared](std::size_t offset, httplib::DataSink& sink) {
                if (offset < shared->size()) {
                    // Small pieces make even short answers span several chunks: a 20-byte body
                    // goes out as 7, 7 and 6 bytes, and the next call at offset 20 ends the
                    // stream.
                    std::size_t n = std::min<std::size_t>(7, shared->size() - offset);
                    sink.write(shared->data() + offset, n);
                } else {
                    sink.done();
                }
                return true;
            });
        } else if (!body.empty()) {
            res.set_content(body, type.c_str());
        }
    };
    // Common checks; true when the request may go on.
    auto admit = [&st, reply](const httplib::Request& req, httplib::Response& res, bool state_changing) {
        // The order decides which refusal a test sees: operator token first, then a forced answer,
        // then CSRF. A forced answer therefore still needs the right token but hides a CSRF
        // mismatch. On false the response is already filled in, and the caller must return without
        // touching state.
        if (st.operator_token) {
            if (!req.has_header("X-Quarnvale-Operator")) {
                reply(res, 401, R"({"error":"operator token required"})");
                return false;
            }
            if (req.get_header_value("X-Quarnvale-Operator") != *st.operator_token) {
                reply(res, 401, R"({"error":"operator token rejected"})");
                return false;
            }
        }
        if (st.forced) {
            auto& [status, body, type] = *st.forced;
            reply(res, status, body, type);
            return false;
        }
        if (state_changing && req.get_header_value("X-Quarnvale-CSRF") != st.expected_csrf) {
            reply(res, 403, R"({"error":"csrf token mismatch"})");
            return false;
        }
        return true;
    };

    // Skips admit, so the page that carries the CSRF token stays readable without an operator
    // token and is unaffected by a forced answer.
    st.http.Get("/", [&st](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(st.mu);
        res.set_content(st.csrf_page, "text/html");
    });
    st.http.Get("/requests", [&st, admit, reply](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(st.mu);
        if (!admit(req, res, false)) return;
        // Decided requests stay in the pending array and are filtered out here by status, which is
        // what lets a later POST find them again.
        json undecided = json::array();
        for (const auto& p : st.pending)
            if (p.value("status", "") == "pending") undecided.push_back(p);
        reply(res, 200, undecided.dump());
    });
    st.http.Get("/audit", [&st, admit, reply](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(st.mu);
        if (admit(req, res, false)) reply(res, 200, st.audit.dump());
    });
    // A decision records the outcome, "allow" or "deny", under the history action "decision";
    // an approval for a number of seconds carries its expiry. A decided request leaves the
    // listing but can still be decided again.
    st.http.Post(R"(/requests/([^/]+))", [&st, admit, reply](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(st.mu);
        if (!admit(req, res, true)) return;
        // With exceptions turned off, malformed JSON gives a value that is not an object. The
        // action then stays empty and the request ends in the 400 below.
        json body = json::parse(req.body, nullptr, false);
        const std::string action = body.is_object() && body.contains("action") && body["action"].is_string()
                                       ? body["action"].get<std::string>()
                                       : "";
        // Only a non-negative JSON integer counts; -5, 1.5 or "60" leave this at 0.
        const std::uint64_t seconds = body.is_object() && body.contains("duration_seconds") &&
                                              body["duration_seconds"].is_number_unsigned()
                                          ? body["duration_seconds"].get<std::uint64_t>()
                                          : 0;
        if (action != "allow_once" && action != "allow_for" && action != "allow_permanent" && action != "deny") {
            reply(res, 400, R"({"error":"unknown action"})");
            return;
        }
        for (auto& p : st.pending) {
            if (p.value("request_id", "") != req.matches[1].str()) continue;
            const auto now = std::chrono::system_clock::now();
            const std::string decision = action == "deny" ? "deny" : "allow";
            json expires = nullptr;
            // Other actions leave the expiry as JSON null, so the field is present in both the
            // record and the history either way.
            if (action == "allow_for") expires = iso_time(now + std::chrono::seconds(seconds));
            p["status"] = decision == "allow" ? "allowed" : "denied";
            p["decision"] = decision;
            p["expires_at"] = expires;
            // Deciding the same request again overwrites its record but adds another history
            // entry, so /audit keeps the whole sequence.
            st.audit.push_back({{"time", iso_time(now)},
                                {"action", "decision"},
                                {"request_id", p["request_id"]},
                                {"request", p["request"]},
                                {"decision", decision},
                                {"expires_at", expires}});
            reply(res, 200, p.dump());
            return;
        }
        reply(res, 404, R"({"error":"request not found"})");
    });
    // Builds the handler for one table and one verb. The member pointer picks defaults or
    // allowlists, so the four routes share one body. The inner lambda copies its captures because
    // it outlives this call.
    auto per_silo = [&st, admit, reply](std::map<std::string, std::string> State::*table, bool set) {
        return [&st, admit, reply, table, set](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(st.mu);
            if (!admit(req, res, true)) return;
            std::string silo = req.matches[1].str();
            if (set) {
                // The member's name is not checked: the value of the first member is stored as
                // JSON text. {"mode":"pending"} is kept as "pending" with its quotes, 9
                // characters. The library's default object sorts its keys, so with several members
                // the alphabetically first one counts.
                json body = json::parse(req.body, nullptr, false);
                if (!body.is_object()) {
                    reply(res, 400, R"({"error":"body is not a JSON object"})");
                    return;
                }
                (st.*table)[silo] = body.begin().value().dump();
            } else {
                (st.*table).erase(silo);
            }
            // A 204 answer must not carry a body, so it bypasses reply. Deleting a silo that has
            // no entry also succeeds.
            if (st.per_silo_status == 204) res.status = 204;
            else reply(res, st.per_silo_status, "{}");
        };
    };
    st.http.Post(R"(/workspace-defaults/([^/]+))", per_silo(&State::defaults, true));
    st.http.Delete(R"(/workspace-defaults/([^/]+))", per_silo(&State::defaults, false));
    st.http.Post(R"(/workspace-allowlists/([^/]+))", per_silo(&State::allowlists, true));
    st.http.Delete(R"(/workspace-allowlists/([^/]+))", per_silo(&State::allowlists, false));

    // The HTTP library listens with a backlog of 5, which drops connections when hundreds arrive at
    // once; its socket is kept here and listened on again with the system's largest backlog.
    int backend_fd = -1;
    // Runs while the library binds, which is the chance to get hold of the descriptor. The
    // reference to the local is used within this constructor.
    st.http.set_socket_options([&backend_fd](socket_t sock) {
        int one = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        backend_fd = sock;
    });
    st.backend_port = st.http.bind_to_any_port("127.0.0.1");
    // Listening again on a listening socket changes its backlog. This happens before the accept
    // loop starts, so the larger queue is there from the first connection.
    if (st.backend_port <= 0 || backend_fd < 0 || ::listen(backend_fd, SOMAXCONN) != 0) std::abort();
    st.http_thread = std::thread([&st] { st.http.listen_after_bind(); });
    // stop() is a no-op until the server loop runs, so do not hand out the peer before then.
    while (!st.http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // Runs for each client connection. The scenario is copied once at the start, so a change made
    // by set_scenario applies to later connections and not to one already being served.
    st.front = std::make_unique<TcpServer>("127.0.0.1", port, [&st](int fd) {
        std::string scenario;
        {
            std::lock_guard lock(st.mu);
            scenario = st.scenario;
            // The entry is added before anything is read, so a connection that sends nothing still
            // shows up as an empty string in raw_requests().
            st.raw.emplace_back();
        }
        std::size_t slot;
        {
            std::lock_guard lock(st.mu);
            slot = st.raw.size() - 1;
        }
        TcpServer& server = *st.front;
        if (scenario == "raw" || scenario == "slow" || scenario == "hang") {
            std::string request;
            read_request(server, fd, request);
            std::string answer;
            std::size_t piece;
            std::chrono::milliseconds delay;
            {
                // Everything needed is copied out under the lock, because writing and sleeping
                // while holding it would block the setters for the whole answer.
                std::lock_guard lock(st.mu);
                st.raw[slot] = request;
                answer = st.raw_answer;
                piece = st.slow_piece;
                delay = st.slow_delay;
            }
            if (scenario == "hang") {
                while (!server.stopping()) server.wait_readable(-1, 100);
            } else if (scenario == "raw") {
                TcpServer::write_all(fd, answer);
            } else {
                // A 40-byte answer with the default piece of 16 goes out as 16, 16 and 8 bytes,
                // with a pause after each. Checking for a stop between pieces keeps a long answer
                // from delaying shutdown.
                for (std::size_t off = 0; off < answer.size() && !server.stopping(); off += piece) {
                    TcpServer::write_all(fd, answer.substr(off, piece));
                    std::this_thread::sleep_for(delay);
                }
            }
            return;
        }
        // From here the connection is relayed byte for byte, so the real HTTP server produces the
        // answer while the record keeps exactly what the client sent.
        int back = connect_backend(st.backend_port);
        if (back < 0) return;
        char buf[16384];
        bool client_open = true;
        for (;;) {
            pollfd p[2] = {{fd, static_cast<short>(client_open ? POLLIN : 0), 0}, {back, POLLIN, 0}};
            // The 100 ms limit lets an idle relay notice that the server is stopping.
            if (::poll(p, 2, 100) < 0) break;
            if (server.stopping()) break;
            if (client_open && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    // The end of the client's data is passed on as a half close: the backend sees
                    // the end of input, but its remaining answer still flows back.
                    client_open = false;
                    ::shutdown(back, SHUT_WR);
                } else {
                    {
                        // Recording comes before forwarding, so once a client has its answer the
                        // request is already visible to raw_requests(). The entry is found by
                        // index each time because other connections may have made the vector move
                        // its strings. Several requests on one kept-alive connection collect in
                        // the same entry.
                        std::lock_guard lock(st.mu);
                        st.raw[slot].append(buf, static_cast<std::size_t>(n));
                    }
                    TcpServer::write_all(back, std::string_view(buf, static_cast<std::size_t>(n)));
                }
            }
            if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = ::recv(back, buf, sizeof buf, 0);
                // The backend closing its side is the normal end of a relay; data read earlier has
                // already been written to the client.
                if (n <= 0) break;
                TcpServer::write_all(fd, std::string_view(buf, static_cast<std::size_t>(n)));
            }
        }
        ::close(back);
    });
    port_ = st.front->port();
}

FakePolicy::~FakePolicy() {
    // The front goes first so that no new client reaches a backend that is shutting down. The
    // thread must be joined before State is destroyed, since destroying a joinable std::thread
    // terminates the program. In the "refused" scenario both steps are skipped.
    if (state_->front) state_->front->stop();
    if (state_->http_thread.joinable()) {
        state_->http.stop();
        state_->http_thread.join();
    }
}

// Each generated setter takes the mutex that the handlers hold, so a change lands between two
// requests and never in the middle of one.
#define QV_SET(name, type, member)                  \
    void FakePolicy::name(type v) {                 \
        std::lock_guard lock(state_->mu);           \
        state_->member = std::move(v);              \
    }
QV_SET(set_scenario, std::string, scenario)
QV_SET(set_raw_answer, std::string, raw_answer)
QV_SET(set_slow_piece, std::size_t, slow_piece)
QV_SET(set_slow_delay, std::chrono::milliseconds, slow_delay)
QV_SET(set_csrf_page, std::string, csrf_page)
QV_SET(set_expected_csrf, std::string, expected_csrf)
QV_SET(set_expected_operator_token, std::optional<std::string>, operator_token)
QV_SET(set_chunked, bool, chunked)
QV_SET(set_per_silo_status, int, per_silo_status)
#undef QV_SET

void FakePolicy::force_answer(int status, std::string body, std::string content_type) {
    std::lock_guard lock(state_->mu);
    // Nothing clears a forced answer; it lasts until another call replaces it.
    state_->forced = std::make_tuple(status, std::move(body), std::move(content_type));
}
void FakePolicy::set_pending_json(std::string j) {
    std::lock_guard lock(state_->mu);
    // Malformed text throws from parse before the assignment, so the previous list stays in place.
    state_->pending = json::parse(j);
}
void FakePolicy::set_audit_json(std::string j) {
    std::lock_guard lock(state_->mu);
    state_->audit = json::parse(j);
}
std::vector<std::string> FakePolicy::raw_requests() const {
    // The getters return copies made under the lock, so a test can examine the result while
    // connections go on adding to the original.
    std::lock_guard lock(state_->mu);
    return state_->raw;
}
std::map<std::string, std::string> FakePolicy::defaults() const {
    std::lock_guard lock(state_->mu);
    return state_->defaults;
}
std::map<std::string, std::string> FakePolicy::allowlists() const {
    std::lock_guard lock(state_->mu);
    return state_->allowlists;
}

}  // namespace qv::peers
