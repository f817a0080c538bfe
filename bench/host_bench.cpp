// vor_host_bench: the SDO client's own cost, with no socket and no kernel in the way. The
// scripted node stands in for the writer, the bus and nodes 2 to 127: it takes each request
// off the transmit queue, hears it back the way the reader hears the writer's frames, and
// answers on the receive broadcast at once. What is left is the engine: queue hand-over,
// broadcast, wake-ups, timers, the client's receive loop and the codecs. Run it under
// `perf record` to see where that time goes.
//
//   vor_host_bench [--threads N] [--rounds 20000] [--transfers 200] [--bursts 200]
//                  [--timeout-ms 20]
//
// Threads: by default the clients and the node run on the process's runtime, as the module's
// do (one worker per CPU, one of them serving); --threads N runs them on a plain io_context
// with N workers instead, to see what the runtime saves. Timeout: the clients' queueing limit
// and answer window; under valgrind (callgrind counts instructions exactly, and the same every
// run) the engine runs some fifty times slower, so give it a second or more there. Prints
// figures; judges nothing.
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rt/runtime.hpp"
#include "samples.hpp"
#include "sdo_client.hpp"
#include "support/link.hpp"
#include "support/scripted_node.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using vor::bench::Samples;

constexpr unsigned FIRST_NODE = 2, LAST_NODE = 127;
const Bytes DEVICE_TYPE{0x92, 0x01, 0x02, 0x00};

Bytes kib() {
  Bytes b(1024);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i % 251);
  return b;
}

struct Options {
  unsigned threads = 0;  // 0: the process's runtime
  int rounds = 20000;
  int transfers = 200;
  int bursts = 200;
  int timeout_ms = 20;
};

struct Figures {
  Samples expedited;
  Samples kib;
  Samples burst;
  int failures = 0;
  std::string first_failure;
  void failed(std::string why) {
    if (failures++ == 0) first_failure = std::move(why);
  }
};

// One upload through the node's lock, as every caller of a client does; an error text when
// the transfer failed or brought other bytes than `want`.
asio::awaitable<std::optional<std::string>> upload(vor::SdoClientHandle client, std::uint16_t index,
                                                   const Bytes& want) {
  auto guard = co_await client->lock();
  auto r = co_await guard->upload(index, 0);
  if (!r.ok()) co_return r.error().debug();
  if (r.value() != want) co_return std::string("wrong data");
  co_return std::nullopt;
}

asio::awaitable<void> sequential(const vor::CanOpenInterface& link, Figures& f, Samples& s,
                                 std::uint16_t index, const Bytes& want, int n) {
  auto client = link.sdo_client(5);
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto failure = co_await upload(client, index, want);
    auto t1 = Clock::now();
    if (failure) f.failed(*failure); else s.add(t1 - t0);
  }
}

// All 126 nodes at once, each transfer a task of its own as the Python calls make them.
asio::awaitable<void> burst(const vor::CanOpenInterface& link, Figures& f, int n) {
  auto ex = co_await asio::this_coro::executor;
  for (int round = 0; round < n; ++round) {
    std::atomic<int> left{static_cast<int>(LAST_NODE - FIRST_NODE + 1)};
    std::vector<std::optional<std::string>> failures(LAST_NODE + 1);
    vor::rt::Notify done;
    auto t0 = Clock::now();
    for (unsigned node = FIRST_NODE; node <= LAST_NODE; ++node) {
      auto client = link.sdo_client(static_cast<std::uint8_t>(node));
      asio::co_spawn(ex, upload(client, 0x1000, DEVICE_TYPE),
                     [&, node](std::exception_ptr, std::optional<std::string> r) {
                       failures[node] = std::move(r);
                       if (left.fetch_sub(1) == 1) done.notify();
                     });
    }
    auto wait = done.wait();
    (void)co_await vor::rt::select(wait);
    f.burst.add(Clock::now() - t0);
    for (auto& r : failures) {
      if (r) f.failed(*r);
    }
  }
}

asio::awaitable<void> run_all(const vor::CanOpenInterface& link, const Options& o, Figures& f) {
  const Bytes one_kib = kib();
  co_await sequential(link, f, f.expedited, 0x1000, DEVICE_TYPE, o.rounds);
  co_await sequential(link, f, f.kib, 0x2002, one_kib, o.transfers);
  co_await burst(link, f, o.bursts);
}

double us(Samples::Duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

int usage() {
  std::fprintf(stderr,
               "usage: vor_host_bench [--threads N] [--rounds N] [--transfers N] [--bursts N] "
               "[--timeout-ms N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    int v = std::atoi(argv[++i]);
    if (v < 1) return usage();
    if (a == "--threads") o.threads = static_cast<unsigned>(v);
    else if (a == "--rounds") o.rounds = v;
    else if (a == "--transfers") o.transfers = v;
    else if (a == "--bursts") o.bursts = v;
    else if (a == "--timeout-ms") o.timeout_ms = v;
    else return usage();
  }

  std::optional<asio::io_context> own;
  if (o.threads) own.emplace(static_cast<int>(o.threads));
  asio::io_context& ctx = own ? *own : vor::rt::Runtime::get().context();
  auto guard = asio::make_work_guard(ctx);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < o.threads; ++i) workers.emplace_back([&] { ctx.run(); });

  Figures f;
  {
    vor::test::FakeLink link;
    std::set<std::uint8_t> nodes;
    for (unsigned n = FIRST_NODE; n <= LAST_NODE; ++n) nodes.insert(static_cast<std::uint8_t>(n));
    vor::test::ScriptedNode node(link, ctx.get_executor(), nodes);
    node.record(false);
    node.echo_requests(true);
    node.set_object(0x1000, 0, DEVICE_TYPE);
    node.set_object(0x2002, 0, kib());
    vor::create_all_clients(link.interface, std::chrono::milliseconds(o.timeout_ms));

    asio::co_spawn(ctx, run_all(link.interface, o, f), asio::use_future).get();
  }
  guard.reset();
  if (own) {
    own->stop();
    for (auto& t : workers) t.join();
    std::printf("vor_host_bench: %u worker thread(s), scripted node answering at once\n", o.threads);
  } else {
    std::printf("vor_host_bench: the process's runtime, scripted node answering at once\n");
  }
  std::printf("  expedited upload      median %9.1f us  p99 %9.1f us  (%zu)\n", us(f.expedited.median()),
              us(f.expedited.quantile(0.99)), f.expedited.size());
  std::printf("  1 KiB upload          median %9.1f us  (%zu; %.0f KiB/s)\n", us(f.kib.median()), f.kib.size(),
              f.kib.median().count() ? 1e9 / double(f.kib.median().count()) : 0.0);
  std::printf("  126 uploads at once   median %9.1f us  p99 %9.1f us  (%zu rounds)\n", us(f.burst.median()),
              us(f.burst.quantile(0.99)), f.burst.size());
  std::printf("  failed transfers      %d%s%s\n", f.failures, f.failures ? ", first: " : "",
              f.first_failure.c_str());
  return f.failures ? 1 : 0;
}
