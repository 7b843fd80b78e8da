// Throughput of the frame codec over a loopback TCP connection, beside a plain copy
// through the same kind of connection measured in the same run.
//   ws_codec_bench [bytes [repeats]]   (default 1 GiB, best of 3; QV_BENCH_BYTES also sets the size)
// The machine is shared, so each figure is the best of several alternating runs. Beside the
// wall-clock figures each side's CPU time is shown: on a busy machine the slower side's CPU
// time per run says more about the codec's own cost than the wall clock does.
#include <asio.hpp>
#include <time.h>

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

// CPU seconds spent by the calling thread so far.
double thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One run: throughput, and the CPU seconds of the writing and the reading thread.
struct Run {
  double mbps = 0, writer_cpu = 0, reader_cpu = 0;
};

struct Best {
  double mbps = 0, writer_cpu = 1e9, reader_cpu = 1e9;
  void add(const Run& r) {
    mbps = std::max(mbps, r.mbps);
    writer_cpu = std::min(writer_cpu, r.writer_cpu);
    reader_cpu = std::min(reader_cpu, r.reader_cpu);
  }
  double slower_cpu() const { return std::max(writer_cpu, reader_cpu); }
};

// Raw bytes in chunks of `chunk`, each copied into a destination buffer on arrival.
Run plain(std::size_t total, std::size_t chunk) {
  Pair p;
  std::vector<std::uint8_t> src(chunk, 0x5A);
  Run run;
  auto start = Clock::now();
  std::thread writer([&] {
    double cpu = thread_cpu();
    for (std::size_t sent = 0; sent < total; sent += chunk) asio::write(p.a, asio::buffer(src));
    p.a.shutdown(tcp::socket::shutdown_send);
    run.writer_cpu = thread_cpu() - cpu;
  });
  double cpu = thread_cpu();
  std::vector<std::uint8_t> buf(chunk), dst(chunk);
  std::size_t got = 0;
  std::error_code ec;
  while (got < total) {
    std::size_t n = asio::read(p.b, asio::buffer(buf), ec);
    if (n == 0) break;
    std::memcpy(dst.data(), buf.data(), n);
    got += n;
  }
  run.reader_cpu = thread_cpu() - cpu;
  writer.join();
  run.mbps = mbps(got, Clock::now() - start);
  return run;
}

// Binary messages of `frame` bytes, written in the client role (masked), read in the server role.
Run codec(std::size_t total, std::size_t frame) {
  Pair p;
  std::vector<std::uint8_t> src(frame, 0x5A);
  Run run;
  auto start = Clock::now();
  std::thread writer([&] {
    double cpu = thread_cpu();
    qv::channel::WsWriter<tcp::socket&> w(p.a, qv::channel::WsRole::Client);
    for (std::size_t sent = 0; sent < total; sent += frame) {
      if (!w.write_binary(src)) std::abort();
    }
    p.a.shutdown(tcp::socket::shutdown_send);
    run.writer_cpu = thread_cpu() - cpu;
  });
  double cpu = thread_cpu();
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
  run.reader_cpu = thread_cpu() - cpu;
  writer.join();
  run.mbps = mbps(got, Clock::now() - start);
  return run;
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
    Best base, ws;
    for (int i = 0; i < repeats; ++i) {
      base.add(plain(total, frame));
      ws.add(codec(total, frame));
    }
    double ratio = ws.mbps / base.mbps;
    std::printf("frame %6zu B: plain %9.1f MB/s  codec %9.1f MB/s  ratio %5.1f%%%s\n", frame, base.mbps, ws.mbps,
                100.0 * ratio, frame == 65536 ? (ratio >= 0.7 ? "  (goal >= 70%: met)" : "  (goal >= 70%: missed)") : "");
    std::printf("                CPU s  plain writer %.3f reader %.3f | codec writer %.3f reader %.3f | "
                "slower side plain/codec %5.1f%%\n",
                base.writer_cpu, base.reader_cpu, ws.writer_cpu, ws.reader_cpu, 100.0 * base.slower_cpu() / ws.slower_cpu());
  }
  return 0;
}
