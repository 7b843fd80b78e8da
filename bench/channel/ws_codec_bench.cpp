// Throughput of the frame codec over a loopback TCP connection, beside a plain copy
// through the same kind of connection measured in the same run.
//   ws_codec_bench [bytes [repeats]]   (default 1 GiB, best of 3; QV_BENCH_BYTES also sets the size)
// The machine is shared, so each figure is the best of several alternating runs.
#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ws/codec.hpp"

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Pair {
  asio::io_context io;
  tcp::socket a{io}, b{io};
  Pair() {
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    a.connect(acc.local_endpoint());
    acc.accept(b);
    a.set_option(tcp::no_delay(true));
    b.set_option(tcp::no_delay(true));
  }
};

double mbps(std::size_t bytes, Clock::duration d) {
  double s = std::chrono::duration<double>(d).count();
  return static_cast<double>(bytes) / 1e6 / s;
}

// Raw bytes in chunks of `chunk`, each copied into a destination buffer on arrival.
double plain(std::size_t total, std::size_t chunk) {
  Pair p;
  std::vector<std::uint8_t> src(chunk, 0x5A);
  auto start = Clock::now();
  std::thread writer([&] {
    for (std::size_t sent = 0; sent < total; sent += chunk) asio::write(p.a, asio::buffer(src));
    p.a.shutdown(tcp::socket::shutdown_send);
  });
  std::vector<std::uint8_t> buf(chunk), dst(chunk);
  std::size_t got = 0;
  std::error_code ec;
  while (got < total) {
    std::size_t n = asio::read(p.b, asio::buffer(buf), ec);
    if (n == 0) break;
    std::memcpy(dst.data(), buf.data(), n);
    got += n;
  }
  writer.join();
  return mbps(got, Clock::now() - start);
}

// Binary messages of `frame` bytes, written in the client role (masked), read in the server role.
double codec(std::size_t total, std::size_t frame) {
  Pair p;
  std::vector<std::uint8_t> src(frame, 0x5A);
  auto start = Clock::now();
  std::thread writer([&] {
    qv::channel::WsWriter<tcp::socket&> w(p.a, qv::channel::WsRole::Client);
    for (std::size_t sent = 0; sent < total; sent += frame) {
      if (!w.write_binary(src)) std::abort();
    }
    p.a.shutdown(tcp::socket::shutdown_send);
  });
  qv::channel::WsReader<tcp::socket&> r(p.b, qv::channel::WsRole::Server);
  std::size_t got = 0;
  while (true) {
    auto m = r.read_message();
    if (!m) {
      std::fprintf(stderr, "read failed: %s\n", qv::channel::channel_fault_text(m.error()).c_str());
      std::abort();
    }
    if (!*m) break;
    got += std::get<qv::channel::WsBinary>(**m).bytes.size();
  }
  writer.join();
  return mbps(got, Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t total = std::size_t{1} << 30;
  if (const char* env = std::getenv("QV_BENCH_BYTES")) total = std::strtoull(env, nullptr, 10);
  if (argc > 1) total = std::strtoull(argv[1], nullptr, 10);
  int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  if (repeats < 1) repeats = 1;
  std::printf("websocket codec over loopback TCP, %zu bytes per run, best of %d\n", total, repeats);
  for (std::size_t frame : {std::size_t{65536}, std::size_t{4096}}) {
    double base = 0, ws = 0;
    for (int i = 0; i < repeats; ++i) {
      base = std::max(base, plain(total, frame));
      ws = std::max(ws, codec(total, frame));
    }
    std::printf("frame %6zu B: plain %9.1f MB/s  codec %9.1f MB/s  ratio %5.1f%%%s\n", frame, base, ws,
                100.0 * ws / base, frame == 65536 ? (ws >= 0.7 * base ? "  (goal >= 70%: met)" : "  (goal >= 70%: missed)") : "");
  }
  return 0;
}
