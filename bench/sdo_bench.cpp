// vor_sdo_bench: SDO uploads through the engine beside a raw-socket ping-pong of the same
// frames, taking turns in one run against one responder. It prints figures and ratios, with
// the goals beside them, and judges nothing: both sides share the guest's CPUs with the
// responder, so only the ratio means something from one machine to another.
//
//   vor_sdo_bench [--iface can0] [--node 5] [--rounds 1000] [--transfers 20] [--repeats 3]
//                 [--summary FILE]
//
// --summary writes the figures as one JSON object to FILE, for bench/python_bench.py's table
// of goals.
//
// The two sides take turns, `repeats` blocks each (raw, engine, raw, engine, ...), so that a
// change in the guest's speed during the run weighs on both alike. The engine runs in a child
// process per block: its link cannot be stopped, and a raw block beside it would share the
// CPUs with its reader and its watchdog.
//
// The responder (bench/sdo_responder.c) must serve nodes 2 to 127 on another controller of
// the same bus: 0x1000/0 = 92 01 02 00, 0x2000/0 = E8 03 00 00 (both expedited), 0x2002/0
// 1024 bytes with byte i = i % 251.
//
// The engine matches an answer to its request by COB-ID alone, so a single answer that comes
// after its attempt gave up stays in the client's subscription and is taken by the next
// request, and from then on every request gets the answer to the one before, which would make
// the engine look faster than a round trip. Every 50 transfers (after every 1 KiB one) each
// side reads 0x1000 and 0x2000, whose values differ; a block that ends out of step is dropped
// and the side goes on with a spare node (102 to 127), whose client has nothing waiting.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "canopen.hpp"
#include "error.hpp"
#include "interface.hpp"
#include "raw_can.hpp"
#include "result.hpp"
#include "rt/runtime.hpp"
#include "samples.hpp"
#include "sdo_client.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using Upload = vor::Result<Bytes, std::string>;
using vor::bench::RawCan;
using vor::bench::Samples;

constexpr std::uint16_t EXPEDITED_INDEX = 0x1000;
constexpr std::uint16_t PARAMETER_INDEX = 0x2000;
constexpr std::uint16_t KIB_INDEX = 0x2002;
constexpr std::size_t KIB = 1024;
constexpr unsigned FIRST_SPARE = 102, LAST_NODE = 127;
constexpr int WARM_UP = 20;
constexpr int BLOCK = 50;
constexpr auto RAW_ANSWER_LIMIT = 500ms;
constexpr auto SETTLE = 500ms;

struct Options {
  std::string iface = "can0";
  unsigned node = 5;
  int rounds = 1000;
  int transfers = 20;
  int repeats = 3;
  std::string summary;  // where the figures go as JSON; none when empty
};

// The goals these figures are held against.
constexpr double GOAL_EXPEDITED = 1.5;  // engine median / raw median, at most
constexpr double GOAL_KIB = 0.65;       // engine throughput / raw throughput, at least

// What a correct answer of the server holds.
std::optional<std::string> verify(const Upload& r, std::uint16_t index) {
  if (!r.ok()) return r.error();
  const Bytes& v = r.value();
  switch (index) {
    case EXPEDITED_INDEX:
      if (v != Bytes{0x92, 0x01, 0x02, 0x00}) return "wrong value of 0x1000";
      break;
    case PARAMETER_INDEX:
      if (v != Bytes{0xE8, 0x03, 0x00, 0x00}) return "wrong value of 0x2000";
      break;
    default:
      if (v.size() != KIB) return "1 KiB upload of " + std::to_string(v.size()) + " bytes";
      for (std::size_t i = 0; i < KIB; ++i) {
        if (v[i] != i % 251) return "wrong 1 KiB content";
      }
  }
  return std::nullopt;
}

// What one side measured: timings of good transfers, failures counted, and the nodes given up
// because their client went out of step.
struct Figures {
  Samples expedited;
  Samples kib;
  int failures = 0;
  std::string first_failure;
  std::vector<unsigned> out_of_step;
  bool gave_up = false;  // no spare node left

  void failed(std::string why) {
    if (failures++ == 0) first_failure = std::move(why);
  }

  void merge(const Figures& o) {
    expedited.append(o.expedited);
    kib.append(o.kib);
    if (failures == 0) first_failure = o.first_failure;
    failures += o.failures;
    out_of_step.insert(out_of_step.end(), o.out_of_step.begin(), o.out_of_step.end());
    gave_up = gave_up || o.gave_up;
  }
};

// The node a side is using, and the spares it has left.
struct Cursor {
  unsigned node;
  unsigned next_spare = FIRST_SPARE;

  bool move_on(Figures& f) {
    f.out_of_step.push_back(node);
    if (next_spare > LAST_NODE) return false;
    node = next_spare++;
    return true;
  }
};

// ---- raw ping-pong ----------------------------------------------------------------------

class RawClient {
 public:
  // Every SDO answer id; the node is picked out here, as any client would.
  explicit RawClient(const std::string& iface) : sock_(iface, 0x580, 0x780) {}

  // One exchange; an error when no answer came.
  vor::Result<std::array<std::uint8_t, 8>, std::string> exchange(
      unsigned node, const std::array<std::uint8_t, 8>& req) {
    sock_.send(0x600 + node, req);
    const auto end = Clock::now() + RAW_ANSWER_LIMIT;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      auto f = left.count() > 0 ? sock_.recv(left) : std::nullopt;
      if (!f) return vor::err(std::string("no answer"));
      if ((f->can_id & CAN_SFF_MASK) != 0x580 + node) continue;
      std::array<std::uint8_t, 8> a{};
      std::memcpy(a.data(), f->data, std::min<std::size_t>(f->can_dlc, 8));
      return a;
    }
  }

  // An expedited or a segmented upload, whichever the server answers with.
  Upload upload(unsigned node, std::uint16_t index) {
    auto a = exchange(node, {0x40, std::uint8_t(index & 0xFF), std::uint8_t(index >> 8), 0, 0, 0, 0, 0});
    if (!a.ok()) return vor::err(a.error());
    const auto& init = a.value();
    if ((init[0] & 0xE3) == 0x43) return Bytes(init.begin() + 4, init.end() - (init[0] >> 2 & 3));
    if (init[0] != 0x41) return vor::err(std::string("unexpected initiate answer"));
    const std::uint32_t size = init[4] | init[5] << 8 | init[6] << 16 | std::uint32_t(init[7]) << 24;
    Bytes data;
    data.reserve(size + 7);
    for (std::uint8_t toggle = 0; data.size() < size; toggle ^= 1) {
      auto s = exchange(node, {std::uint8_t(0x60 | toggle << 4), 0, 0, 0, 0, 0, 0, 0});
      if (!s.ok()) return vor::err(s.error());
      const auto& seg = s.value();
      if ((seg[0] & 0xE0) != 0x00) return vor::err(std::string("unexpected segment answer"));
      data.insert(data.end(), seg.begin() + 1, seg.end() - (seg[0] >> 1 & 0x07));
    }
    data.resize(size);
    return data;
  }

  bool in_step(unsigned node) {
    return !verify(upload(node, EXPEDITED_INDEX), EXPEDITED_INDEX) &&
           !verify(upload(node, PARAMETER_INDEX), PARAMETER_INDEX);
  }

 private:
  RawCan sock_;
};

void raw_timed(RawClient& c, Cursor& at, Figures& f, Samples& s, std::uint16_t index, int n,
               int warm_up, int block) {
  Samples pending;
  for (int i = 0; i < warm_up + n && !f.gave_up; ++i) {
    auto t0 = Clock::now();
    auto r = c.upload(at.node, index);
    auto t1 = Clock::now();
    if (auto failure = verify(r, index)) {
      f.failed(*failure);
    } else if (i >= warm_up) {
      pending.add(t1 - t0);
    }
    if ((i + 1) % block == 0 || i + 1 == warm_up + n) {
      if (c.in_step(at.node)) {
        s.append(pending);
      } else {
        f.gave_up = !at.move_on(f);
      }
      pending = Samples();
    }
  }
}

// A fresh socket for each block, so nothing the engine's last block left on the bus waits in it.
Figures run_raw(const Options& o, int rounds, int transfers) {
  RawClient c(o.iface);
  Cursor at{o.node};
  Figures f;
  raw_timed(c, at, f, f.expedited, EXPEDITED_INDEX, rounds, WARM_UP, BLOCK);
  raw_timed(c, at, f, f.kib, KIB_INDEX, transfers, 1, 1);
  return f;
}

// ---- engine -----------------------------------------------------------------------------

// The node's lock is taken for every transfer, as every caller of the client must.
asio::awaitable<Upload> engine_upload(const vor::CanOpenInterface& link, unsigned node,
                                      std::uint16_t index) {
  auto client = link.sdo_client(static_cast<std::uint8_t>(node));
  if (!client) co_return vor::err("no client for node " + std::to_string(node));
  auto guard = co_await client->lock();
  auto r = co_await guard->upload(index, 0);
  if (!r.ok()) co_return vor::err(r.error().debug());
  co_return std::move(r).value();
}

asio::awaitable<bool> engine_in_step(const vor::CanOpenInterface& link, unsigned node) {
  auto a = co_await engine_upload(link, node, EXPEDITED_INDEX);
  auto b = co_await engine_upload(link, node, PARAMETER_INDEX);
  co_return !verify(a, EXPEDITED_INDEX) && !verify(b, PARAMETER_INDEX);
}

asio::awaitable<void> engine_timed(const vor::CanOpenInterface& link, Cursor& at, Figures& f,
                                   Samples& s, std::uint16_t index, int n, int warm_up, int block) {
  Samples pending;
  for (int i = 0; i < warm_up + n && !f.gave_up; ++i) {
    auto t0 = Clock::now();
    auto r = co_await engine_upload(link, at.node, index);
    auto t1 = Clock::now();
    if (auto failure = verify(r, index)) {
      f.failed(*failure);
    } else if (i >= warm_up) {
      pending.add(t1 - t0);
    }
    if ((i + 1) % block == 0 || i + 1 == warm_up + n) {
      if (co_await engine_in_step(link, at.node)) {
        s.append(pending);
      } else {
        f.gave_up = !at.move_on(f);
      }
      pending = Samples();
    }
  }
}

// The whole measurement runs as one task on the runtime, so each figure is the client's own
// cost and not a thread hand-over per transfer.
asio::awaitable<Figures> engine_rounds(const vor::CanOpenInterface& link, Options o, int rounds,
                                       int transfers) {
  Cursor at{o.node};
  Figures f;
  co_await engine_timed(link, at, f, f.expedited, EXPEDITED_INDEX, rounds, WARM_UP, BLOCK);
  co_await engine_timed(link, at, f, f.kib, KIB_INDEX, transfers, 1, 1);
  co_return f;
}

// Until the node answers in step. The first watchdog pass makes the reader and the writer
// reopen their sockets; a request queued before that can go out twice (the retry, and the
// original after the writer's pause), and the extra answer would put the client out of step
// for good. So nothing is asked before the link has settled.
asio::awaitable<bool> engine_ready(const vor::CanOpenInterface& link, unsigned node) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(SETTLE);
  co_await timer.async_wait(asio::use_awaitable);
  const auto end = Clock::now() + 10s;
  while (Clock::now() < end) {
    if (co_await engine_in_step(link, node)) co_return true;
    timer.expires_after(50ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return false;
}

std::optional<Figures> run_engine(const Options& o, int rounds, int transfers) {
  auto ex = vor::rt::Runtime::get().executor();
  // The link runs until the process ends: no stop exists.
  auto [link, handles] = vor::start(ex, o.iface, 500000);
  if (!asio::co_spawn(ex, engine_ready(link, o.node), asio::use_future).get()) {
    std::fprintf(stderr, "vor_sdo_bench: node %u never answered in step through the engine\n", o.node);
    return std::nullopt;
  }
  return asio::co_spawn(ex, engine_rounds(link, o, rounds, transfers), asio::use_future).get();
}

// The child's figures travel as lines: "E ns", "K ns" (timings), "F text" (a failure), "O node"
// (out of step), "G" (no spare left).
void write_figures(FILE* out, const Figures& f) {
  for (auto d : f.expedited.values()) std::fprintf(out, "E %lld\n", static_cast<long long>(d.count()));
  for (auto d : f.kib.values()) std::fprintf(out, "K %lld\n", static_cast<long long>(d.count()));
  for (int i = 0; i < f.failures; ++i) {
    std::fprintf(out, "F %s\n", i == 0 ? f.first_failure.c_str() : "");
  }
  for (unsigned n : f.out_of_step) std::fprintf(out, "O %u\n", n);
  if (f.gave_up) std::fprintf(out, "G\n");
}

Figures read_figures(FILE* in) {
  Figures f;
  char line[512];
  while (std::fgets(line, sizeof line, in)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.empty()) continue;
    const std::string rest = text.size() > 2 ? text.substr(2) : "";
    switch (text[0]) {
      case 'E': f.expedited.add(Samples::Duration(std::stoll(rest))); break;
      case 'K': f.kib.add(Samples::Duration(std::stoll(rest))); break;
      case 'F': f.failed(rest); break;
      case 'O': f.out_of_step.push_back(static_cast<unsigned>(std::stoul(rest))); break;
      case 'G': f.gave_up = true; break;
    }
  }
  return f;
}

std::optional<Figures> run_engine_child(const Options& o, int rounds, int transfers) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  std::fflush(nullptr);  // or the child would write the parent's buffered output again
  pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    ::close(fds[0]);
    int rc = 1;
    try {
      if (auto f = run_engine(o, rounds, transfers)) {
        FILE* out = ::fdopen(fds[1], "w");
        write_figures(out, *f);
        std::fclose(out);
        rc = 0;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vor_sdo_bench: engine: %s\n", e.what());
    }
    std::fflush(nullptr);
    std::_Exit(rc);  // the link's tasks never end
  }
  ::close(fds[1]);
  FILE* in = ::fdopen(fds[0], "r");
  Figures f = read_figures(in);
  std::fclose(in);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return f;
}

// ---- report -----------------------------------------------------------------------------

double us(Samples::Duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double bytes_per_s(const Samples& s) {
  auto m = s.median();
  return m.count() ? double(KIB) / std::chrono::duration<double>(m).count() : 0.0;
}

double ratio(double engine, double raw) { return raw > 0 ? engine / raw : 0.0; }

void row(const char* what, const char* unit, double raw, double engine, const char* goal = "") {
  std::printf("  %-32s %4s %12.1f %12.1f %11.2f  %s\n", what, unit, raw, engine, ratio(engine, raw), goal);
}

std::string verdict(bool met) { return met ? "met" : "not met"; }

void report(const Options& o, const Figures& raw, const Figures& engine) {
  std::printf("\nvor_sdo_bench: node %u on %s; %d expedited uploads of 0x1000 and %d uploads of "
              "1 KiB (0x2002, 1 initiate + 147 segment exchanges) on each side, in %d block(s) each\n",
              o.node, o.iface.c_str(), o.rounds, o.transfers, o.repeats);
  std::printf("  %-32s %4s %12s %12s %11s  %s\n", "", "unit", "raw socket", "engine", "engine/raw", "goal");
  const double exp_ratio = ratio(us(engine.expedited.median()), us(raw.expedited.median()));
  const double kib_ratio = ratio(bytes_per_s(engine.kib), bytes_per_s(raw.kib));
  const std::string exp_goal = "<= 1.5: " + verdict(exp_ratio > 0 && exp_ratio <= GOAL_EXPEDITED);
  const std::string kib_goal = ">= 0.65: " + verdict(kib_ratio >= GOAL_KIB);
  row("expedited upload median", "us", us(raw.expedited.median()), us(engine.expedited.median()),
      exp_goal.c_str());
  row("expedited upload p99", "us", us(raw.expedited.quantile(0.99)), us(engine.expedited.quantile(0.99)));
  row("1 KiB upload median time", "ms", us(raw.kib.median()) / 1000, us(engine.kib.median()) / 1000);
  row("1 KiB upload throughput", "B/s", bytes_per_s(raw.kib), bytes_per_s(engine.kib), kib_goal.c_str());
  std::printf("  %-32s %4s %12zu %12zu\n", "timed transfers (expedited)", "", raw.expedited.size(),
              engine.expedited.size());
  std::printf("  %-32s %4s %12zu %12zu\n", "timed transfers (1 KiB)", "", raw.kib.size(), engine.kib.size());
  std::printf("  %-32s %4s %12d %12d\n", "failed transfers", "", raw.failures, engine.failures);
  std::printf("  %-32s %4s %12zu %12zu\n", "went out of step", "", raw.out_of_step.size(),
              engine.out_of_step.size());
  for (auto [side, f] : {std::pair{"raw", &raw}, std::pair{"engine", &engine}}) {
    if (f->failures) std::printf("  first %s failure: %s\n", side, f->first_failure.c_str());
    if (!f->out_of_step.empty()) {
      std::printf("  %s out of step on node(s)", side);
      for (unsigned n : f->out_of_step) std::printf(" %u", n);
      std::printf(": each request got the answer to the one before; those blocks were dropped%s\n",
                  f->gave_up ? ", and then no spare node was left" : "");
    }
  }
  std::fflush(stdout);
}

void write_summary(const std::string& path, const Options& o, const Figures& raw, const Figures& engine) {
  FILE* out = std::fopen(path.c_str(), "w");
  if (!out) throw std::system_error(errno, std::generic_category(), path);
  std::fprintf(out, "{\"iface\": \"%s\", \"node\": %u", o.iface.c_str(), o.node);
  for (auto [side, f] : {std::pair{"raw", &raw}, std::pair{"engine", &engine}}) {
    std::fprintf(out,
                 ", \"%s\": {\"expedited_median_us\": %.3f, \"expedited_n\": %zu, "
                 "\"kib_median_ms\": %.3f, \"kib_bytes_per_s\": %.1f, \"kib_n\": %zu, "
                 "\"failures\": %d, \"out_of_step\": %zu}",
                 side, us(f->expedited.median()), f->expedited.size(), us(f->kib.median()) / 1000,
                 bytes_per_s(f->kib), f->kib.size(), f->failures, f->out_of_step.size());
  }
  std::fprintf(out, "}\n");
  std::fclose(out);
}

int usage() {
  std::fprintf(stderr,
               "usage: vor_sdo_bench [--iface NAME] [--node 2..101] [--rounds N] [--transfers M] "
               "[--repeats K] [--summary FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (a == "--iface") {
      o.iface = v;
    } else if (a == "--node") {
      o.node = static_cast<unsigned>(std::atoi(v));
    } else if (a == "--rounds") {
      o.rounds = std::atoi(v);
    } else if (a == "--transfers") {
      o.transfers = std::atoi(v);
    } else if (a == "--repeats") {
      o.repeats = std::atoi(v);
    } else if (a == "--summary") {
      o.summary = v;
    } else {
      return usage();
    }
  }
  if (o.node < 2 || o.node >= FIRST_SPARE || o.rounds < 1 || o.transfers < 1 || o.repeats < 1) {
    return usage();
  }

  try {
    Figures raw, engine;
    const int rounds = (o.rounds + o.repeats - 1) / o.repeats;
    const int transfers = (o.transfers + o.repeats - 1) / o.repeats;
    for (int r = 1; r <= o.repeats; ++r) {
      std::printf("vor_sdo_bench: block %d of %d: raw socket ping-pong\n", r, o.repeats);
      std::fflush(stdout);
      raw.merge(run_raw(o, rounds, transfers));
      std::printf("vor_sdo_bench: block %d of %d: engine\n", r, o.repeats);
      std::fflush(stdout);
      auto e = run_engine_child(o, rounds, transfers);
      if (!e) return 1;
      engine.merge(*e);
    }
    o.rounds = rounds * o.repeats;
    o.transfers = transfers * o.repeats;
    report(o, raw, engine);
    if (!o.summary.empty()) write_summary(o.summary, o, raw, engine);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vor_sdo_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
