#include "adapter/remote/relay.hpp"
#include "adapter/remote/relay_direction.hpp"
#include "adapter/remote/write_gate.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/system/net.hpp"
#include "ws/codec.hpp"

namespace qv::remote {

namespace {

using channel::WsRole;

struct Relay;
asio::awaitable<void> write_gateway_pongs(Relay& relay);
asio::awaitable<void> watch(Relay& relay);
asio::awaitable<void> drain(Relay& relay, int side);
asio::awaitable<void> linger(Relay& relay, int side);

// The relays that linger, those that began first at the front. A relay is only ever touched on
// its own loop, so the list holds the loop beside it and nothing that would keep it.
struct Listed {
    asio::any_io_executor loop;
    std::weak_ptr<Relay> relay;
};
std::mutex& lingering_mutex() {
    static auto* const mu = new std::mutex;
    return *mu;
}
// By the order in which they began to linger.
std::map<std::uint64_t, Listed>& lingering_list() {
    static auto* const list = new std::map<std::uint64_t, Listed>;
    return *list;
}

using relay_detail::kLocal;
using relay_detail::kUpstream;
using relay_detail::relay_direction;

// How often the relay looks at what each peer has taken while it runs (the forwarder's clock):
// when a read comes in, or the watch's timer runs out, and so much time has passed since the last
// look. A look costs two system calls, and only where something was written since the last or
// still waits.
constexpr platform::Duration kRelayLookEvery = std::chrono::seconds(1);

// What one connection's peer has been seen to take of what the relay wrote to it: looked at by
// the watch while the relay runs and by the linger after its end. Taken is acknowledged by the
// peer's system, where the system tells; elsewhere, a write the gate let through. A peer is held
// to have taken nothing only where that is sure: what a look finds taken counts as taken at that
// look, and bytes wait from the first write after the look before.
struct Taking {
    std::optional<std::uint64_t> acknowledged;  // at the last look
    std::uint64_t passes = 0;                   // the gate's passes at the last look
    std::optional<ForwarderClock::time_point> first_write;  // since the last look
    ForwarderClock::time_point took_at{};       // the peer has taken nothing since
    ForwarderClock::time_point waiting_since{}; // bytes have waited for it since, while they do
    bool waiting = false;                       // bytes written or being written, not yet taken
    bool slow = false;  // bytes have waited a look's time, none taken: its writer reads small
};

// One connection after the end: what its peer has done, the wait between looks at what it has
// taken (real time) and the end of the time it is given (the forwarder's clock), which cuts that
// wait short, as the drain does when the peer ends its side or has sent too much.
struct Afterwards {
    explicit Afterwards(const asio::any_io_executor& loop) : poll(loop), limit(loop) {}
    asio::steady_timer poll;
    ForwarderTimer limit;
    std::size_t dropped = 0;  // what the peer sent after the end
    bool peer_ended = false;
    bool flooded = false;  // it sent kRelayDrainLimit, and is read no more
    bool failed = false;
    bool closed = false;
};

// Shared by the relay's tasks, each of which holds it until it has ended, and by
// relay_websocket; the connections go with it.
struct Relay : std::enable_shared_from_this<Relay> {
    Relay(Tcp::socket local_socket, std::unique_ptr<TlsStream> upstream_stream, const asio::any_io_executor& loop)
        : executor(loop),
          local(std::move(local_socket)),
          upstream_owned(std::move(upstream_stream)),
          upstream(*upstream_owned),
          local_out(local, WsRole::Server),
          local_gate(loop),
          upstream_out(upstream, WsRole::Client),
          upstream_gate(loop),
          idle(loop),
          finished(loop),
          after{Afterwards(loop), Afterwards(loop)},
          last_message(ForwarderClock::now()) {
        finished.expires_at(asio::steady_timer::time_point::max());
        for (Taking& t : taking) t.took_at = last_message;
    }
    ~Relay() { unlist(); }

    // Ends both directions where they stand. The sending sides are shut at once, so that what
    // was written goes out ahead of the end; the connections stay open until their peers have
    // taken it (settle()).
    void end() {
        if (ended) return;
        ended = true;
        std::error_code ignored;
        local.shutdown(Tcp::socket::shutdown_send, ignored);
        local.cancel(ignored);
        upstream.next_layer().shutdown(Tcp::socket::shutdown_send, ignored);
        upstream.cancel();
        local_gate.close();
        upstream_gate.close();
        idle.cancel();
    }

    Tcp::socket& socket(int side) { return side == kLocal ? local : upstream.next_layer(); }
    const WriteGate& gate(int side) const { return side == kLocal ? local_gate : upstream_gate; }
    void close(int side) {
        if (after[side].closed) return;
        after[side].closed = true;
        std::error_code ignored;
        if (side == kLocal) local.close(ignored);
        else upstream.close(ignored);
        wake(side);
    }
    // Has the linger of `side` look again now.
    void wake(int side) {
        after[side].poll.cancel();
        after[side].limit.cancel();
    }

    // Looks at what the peer of `side` has taken since the last look. Where the system cannot
    // tell (or the connection is gone), bytes wait while a write is under way, and after the end
    // until the peer ends its side.
    void look(int side, ForwarderClock::time_point now) {
        Taking& t = taking[side];
        const WriteGate& g = gate(side);
        const bool writing = !ended && g.held();
        const auto first_write = std::exchange(t.first_write, std::nullopt);
        if (!ended && !t.waiting && !writing && !first_write) return;  // nothing new to take
        const auto known = platform::delivery(socket(side).native_handle());
        std::optional<std::uint64_t> acknowledged;
        if (known) acknowledged = known->acknowledged;
        const bool took = acknowledged ? !t.acknowledged || *acknowledged > *t.acknowledged : g.passes() != t.passes;
        const bool waiting = writing || (known ? known->outstanding > 0 : ended && !after[side].peer_ended);
        t.acknowledged = acknowledged;
        t.passes = g.passes();
        if (took) t.took_at = now;
        if (waiting && !t.waiting) t.waiting_since = first_write.value_or(now);
        t.waiting = waiting;
        t.slow = waiting && now - taking_since(side) >= kRelayLookEvery;
    }
    // While the relay runs: looks at both peers when kRelayLookEvery has passed since the last
    // look, and ends the relay when no message has crossed in either direction for
    // kRelayIdleTimeout (time spent writing one does not count: a look that finds a write under
    // way counts as a message), or a peer has taken none of the bytes waiting for it for that long.
    void watch(ForwarderClock::time_point now) {
        if (ended || now - watched_at < kRelayLookEvery) return;
        watched_at = now;
        if (local_gate.held() || upstream_gate.held()) written_at = now;
        bool stuck = now >= idle_from() + kRelayIdleTimeout;
        for (int side : {kLocal, kUpstream}) {
            look(side, now);
            stuck = stuck || (taking[side].waiting && now - taking_since(side) >= kRelayIdleTimeout);
        }
        if (stuck) end();
    }
    ForwarderClock::time_point idle_from() const { return std::max(last_message, written_at); }
    // Before a write to `side`.
    void writing_to(int side) {
        Taking& t = taking[side];
        if (!t.first_write) t.first_write = ForwarderClock::now();
    }
    // Since when the peer of `side` has taken nothing: nothing of the bytes waiting for it, or,
    // when none wait, nothing at all.
    ForwarderClock::time_point taking_since(int side) const {
        const Taking& t = taking[side];
        return t.waiting ? std::max(t.took_at, t.waiting_since) : t.took_at;
    }

    // Runs `task` beside the others on the relay's loop, counted in `running` until it has
    // ended, however it ends: by returning (which ends the relay when `ends_relay`) or by
    // throwing (which always does). The relay is kept until every task has ended; then it
    // settles.
    template <class Task>
    void start(Task task, bool ends_relay) {
        ++running;
        try {
            asio::co_spawn(executor, std::move(task), [self = shared_from_this(), ends_relay](std::exception_ptr failure) {
                if (ends_relay || failure) self->end();
                if (--self->running == 0) self->settle();
            });
        } catch (...) {
            --running;
            throw;
        }
    }

    // Once every task of a stage has ended: after the directions, each connection lingers until
    // its peer has ended its side (linger()); after that, both are closed.
    void settle() {
        if (!lingering) {
            lingering = true;
            try {
                sink.resize(kDrainSink);
                list();
                start(drain(*this, kLocal), false);
                start(drain(*this, kUpstream), false);
                start(linger(*this, kLocal), false);
                start(linger(*this, kUpstream), false);
            } catch (...) {
                // Closed at once, then, once what did start has ended.
            }
            if (running > 0) return;
        }
        close(kLocal);
        close(kUpstream);
        unlist();
        done = true;
        finished.cancel();
    }

    // Asks a lingering relay to close its connections now.
    void cut() {
        cut_short = true;
        wake(kLocal);
        wake(kUpstream);
    }

    void list() {
        static std::uint64_t next = 0;  // under lingering_mutex()
        std::lock_guard lock(lingering_mutex());
        lingering_list().emplace(++next, Listed{executor, weak_from_this()});
        listed = next;
    }
    // A relay that was cut is gone from the list already.
    void unlist() {
        if (listed == 0) return;
        std::lock_guard lock(lingering_mutex());
        lingering_list().erase(listed);
        listed = 0;
    }

    // A Ping from the gateway is answered apart from the direction that read it, which goes on
    // reading: a write to the gateway may need a read to carry a renegotiation through, and
    // that direction is the gateway's only reader. While a Pong waits to go out, a later Ping's
    // payload takes its place, so that one is all it holds.
    void owe_gateway_pong(std::span<const std::uint8_t> payload) {
        gateway_pong.assign(payload.begin(), payload.end());
        gateway_pong_owed = true;
        if (gateway_pong_writer) return;
        gateway_pong_writer = true;
        try {
            start(write_gateway_pongs(*this), false);
        } catch (...) {
            gateway_pong_writer = false;
            throw;
        }
    }

    asio::any_io_executor executor;
    Tcp::socket local;
    std::unique_ptr<TlsStream> upstream_owned;
    TlsStream& upstream;
    channel::WsWriter<Tcp::socket&> local_out;
    WriteGate local_gate;
    channel::WsWriter<TlsStream&> upstream_out;
    WriteGate upstream_gate;
    ForwarderTimer idle;
    asio::steady_timer finished;
    Afterwards after[2];
    Taking taking[2];
    ForwarderClock::time_point last_message;  // when the last message was read
    ForwarderClock::time_point written_at{};  // the last look of watch() that found a write under way
    ForwarderClock::time_point watched_at{};  // the last look of watch()
    // Where both drains drop what they read (they run on the one loop), once the relay has ended.
    static constexpr std::size_t kDrainSink = 16384;
    std::vector<std::uint8_t> sink;
    std::vector<std::uint8_t> gateway_pong;
    // The relay's key in lingering_list() once it lingers; 0 before.
    std::uint64_t listed = 0;
    bool gateway_pong_owed = false;
    bool gateway_pong_writer = false;
    bool ended = false;
    bool lingering = false;
    bool cut_short = false;
    bool done = false;
    int running = 0;
};

asio::awaitable<void> write_gateway_pongs(Relay& relay) {
    std::vector<std::uint8_t> payload;
    while (relay.gateway_pong_owed && !relay.ended) {
        payload.swap(relay.gateway_pong);
        relay.gateway_pong_owed = false;
        if (!relay.upstream_gate.try_acquire() && !co_await relay.upstream_gate.acquire()) break;
        relay.writing_to(kUpstream);
        std::span<const std::uint8_t> bytes = payload;
        auto written = co_await relay.upstream_out.async_write_pong(bytes);
        relay.upstream_gate.release();
        if (!written.ok()) {
            relay.end();  // as a failed write of the direction would
            break;
        }
    }
    relay.gateway_pong_writer = false;
}

// Watches the relay (Relay::watch) when no read comes in to do so: a peer that never reads must
// not keep its tunnel, and what the relay holds for it, by sending now and then, whatever the
// other direction does; a peer that takes what it is sent is never cut this way, however quiet
// its own side.
asio::awaitable<void> watch(Relay& relay) {
    while (!relay.ended) {
        relay.watch(ForwarderClock::now());
        if (relay.ended) break;
        relay.idle.expires_at(std::min(relay.idle_from() + kRelayIdleTimeout, relay.watched_at + kRelayLookEvery));
        std::error_code ignored;
        co_await relay.idle.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

// Reads and drops what a peer still sends after the end, until it ends its side, a read fails,
// the connection is closed or kRelayDrainLimit has come: input left unread would have the close
// reset the connection, and a peer that goes on sending must not cost more than that.
asio::awaitable<void> drain(Relay& relay, int side) {
    Afterwards& after = relay.after[side];
    while (!after.closed) {
        if (after.dropped >= kRelayDrainLimit) {
            after.flooded = true;
            relay.wake(side);
            break;
        }
        std::error_code ec;
        const std::size_t n = co_await relay.socket(side).async_read_some(
            asio::buffer(relay.sink.data(), std::min(relay.sink.size(), kRelayDrainLimit - after.dropped)),
            asio::redirect_error(asio::use_awaitable, ec));
        if (after.closed) break;
        if (ec || n == 0) {
            (ec && ec != asio::error::eof ? after.failed : after.peer_ended) = true;
            relay.wake(side);
            break;
        }
        after.dropped += n;
    }
}

// How often a lingering connection looks at what its peer has taken while bytes wait for it:
// soon after the end and after every progress, when a peer that reads takes the rest, then less
// and less often, and seldom once it has taken nothing for a while. Real time: it bounds nothing.
constexpr std::chrono::milliseconds kLingerFirstLook{1};
constexpr std::chrono::milliseconds kLingerLastLook{100};
constexpr std::chrono::milliseconds kLingerSlowLook{1000};
// Keeps one connection open after the end until its peer has ended its side, what it still sends
// read and dropped meanwhile, and has taken all that was written to it (its system acknowledged
// every byte and the end of the stream; where the system cannot tell, the end of its side says
// so). Acknowledged is not yet read: the bytes may still wait in the peer's own buffer, and what
// the peer sends to a closed connection is answered with a reset, which can cost it that backlog
// (a peer that stops at a failed write loses it, a Windows peer loses it outright). A compliant
// peer answers the forwarded Close and ends its side once it has read what came before.
// Bounds: a peer that has taken nothing for kRelayIdleTimeout (of the bytes waiting for it, or,
// with none waiting, at all), counted on from before the end, is given up on; one that has sent
// kRelayDrainLimit since the end is read no more and closed once it has taken everything; a reset
// closes at once, and so does a cut for the descriptors.
asio::awaitable<void> linger(Relay& relay, int side) {
    Afterwards& after = relay.after[side];
    std::chrono::milliseconds look = kLingerFirstLook;
    while (!relay.cut_short && !after.failed && !after.closed) {
        const auto now = ForwarderClock::now();
        const auto took_before = relay.taking[side].took_at;
        relay.look(side, now);
        const Taking& t = relay.taking[side];
        if (!t.waiting && (after.peer_ended || after.flooded)) break;
        const auto given_up_at = relay.taking_since(side) + kRelayIdleTimeout;
        if (now >= given_up_at) break;
        // The next look comes at the next step of real time while bytes wait for the peer, and
        // otherwise only when the drain or a cut asks for it; at the latest when the time given
        // has passed on the forwarder's clock.
        after.limit.expires_at(given_up_at);
        after.limit.async_wait([weak = relay.weak_from_this(), side](const std::error_code& ec) {
            auto self = weak.lock();
            if (!ec && self) self->after[side].poll.cancel();
        });
        if (t.took_at != took_before) look = kLingerFirstLook;
        if (!t.waiting) after.poll.expires_at(asio::steady_timer::time_point::max());
        else after.poll.expires_after(t.slow ? kLingerSlowLook : look);
        look = std::min(look * 2, kLingerLastLook);
        std::error_code ignored;
        co_await after.poll.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        after.limit.cancel();
    }
    relay.close(side);
}

}  // namespace

channel::FragmentRoom& relay_fragment_room() {
    // Never destroyed: relays may still end on the forwarder's threads while the process exits.
    static auto* const room = new channel::FragmentRoom(kRelayFragmentRoom);
    return *room;
}

asio::awaitable<void> relay_websocket(Tcp::socket local, std::unique_ptr<TlsStream> upstream) {
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Relay> relay;
    try {
        relay = std::make_shared<Relay>(std::move(local), std::move(upstream), executor);
    } catch (...) {
        co_return;  // the connections, if taken, are closed as they go
    }
    try {
        relay->start(relay_direction(*relay, relay->local, WsRole::Server, kUpstream, relay->upstream,
                                     relay->upstream_out, relay->upstream_gate, relay->local_out, relay->local_gate,
                                     false),
                     true);
        relay->start(relay_direction(*relay, relay->upstream, WsRole::Client, kLocal, relay->local, relay->local_out,
                                     relay->local_gate, relay->upstream_out, relay->upstream_gate, true),
                     true);
        relay->start(watch(*relay), true);
    } catch (...) {
        relay->end();  // a task that cannot start ends the relay as one that ends
        if (relay->running == 0) relay->settle();
    }
    // The relay's tasks hold it to its end; this wait only tells the caller when that was.
    try {
        while (!relay->done) {
            std::error_code ignored;
            co_await relay->finished.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    } catch (...) {
        relay->end();
    }
}

std::size_t cut_lingering_relays(std::size_t most) {
    std::vector<Listed> cut;
    {
        std::lock_guard lock(lingering_mutex());
        auto& list = lingering_list();
        try {
            cut.reserve(std::min(most, list.size()));
        } catch (...) {
            return 0;
        }
        while (!list.empty() && cut.size() < most) {
            cut.push_back(std::move(list.begin()->second));
            list.erase(list.begin());
        }
    }
    std::size_t asked = 0;
    for (auto& listed : cut) {
        try {
            asio::post(listed.loop, [relay = std::move(listed.relay)] {
                if (auto lingering = relay.lock()) lingering->cut();
            });
            ++asked;
        } catch (...) {
            // It lingers on to its own end.
        }
    }
    return asked;
}

std::size_t lingering_relays() {
    std::lock_guard lock(lingering_mutex());
    return lingering_list().size();
}

}  // namespace qv::remote
