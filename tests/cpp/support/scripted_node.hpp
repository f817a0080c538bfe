#pragma once
// A scripted stand-in for the writer and the CANopen nodes behind it. It takes every packet
// off a FakeLink's transmit queue and records it with its time; a request on 0x600 + one of
// its node ids is answered by broadcasting frames on the link, per a script of lines (one
// line per request) or as a small SDO server over an in-memory object dictionary.
//
// Shared objects: safe to call from any thread. The node's task runs on the given executor;
// every broadcast happens under the node's lock, so the link's sender is used by one party
// at a time.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "rt/notify.hpp"
#include "rt/select.hpp"
#include "rt/yield.hpp"
#include "support/link.hpp"

namespace vor::test {

using Bytes = std::vector<std::uint8_t>;

// In a Frame: 0x580 + the node that was asked.
inline constexpr std::uint16_t ANSWER_COB = 0xFFFF;

struct Frame {
  std::uint16_t cob_id = ANSWER_COB;
  Bytes data;  // the frame's dlc is its length (at most 8); the rest of the array is zero
  std::chrono::milliseconds after{0};  // counted from the request
};

// What the node does with one request.
struct Line {
  std::vector<Frame> frames;  // broadcast in order; none: silent
  bool serve = false;         // answer from the dictionary instead, `after` later
  std::chrono::milliseconds after{0};
};

inline Line answer(Bytes data, std::chrono::milliseconds after = {}) {
  return Line{{Frame{ANSWER_COB, std::move(data), after}}};
}
inline Line frames(std::vector<Frame> fs) { return Line{std::move(fs)}; }
// Several answers to one request at once, in order (e.g. a late one and its own).
inline Line answers(std::vector<Bytes> each) {
  Line line;
  for (auto& data : each) line.frames.push_back(Frame{ANSWER_COB, std::move(data)});
  return line;
}
inline Line silent() { return Line{}; }
inline Line serve(std::chrono::milliseconds after = {}) { return Line{{}, true, after}; }

// A packet taken off the queue or a frame broadcast, with its time.
struct Logged {
  std::uint16_t cob_id;
  Bytes data;
  std::chrono::steady_clock::time_point at;
};

class ScriptedNode {
  using Clock = std::chrono::steady_clock;

 public:
  // Serves the given node ids; with a script, as script() would set it before the first
  // packet is taken.
  ScriptedNode(FakeLink& link, asio::any_io_executor ex, std::set<std::uint8_t> nodes = {5},
               std::vector<Line> lines = {})
      : link_(link), nodes_(std::move(nodes)) {
    script_ = std::move(lines);
    done_ = asio::co_spawn(ex, run(this), asio::use_future);
  }
  ScriptedNode(const ScriptedNode&) = delete;
  ScriptedNode& operator=(const ScriptedNode&) = delete;
  ~ScriptedNode() {
    if (upstream_) {
      std::lock_guard lock(upstream_->mutex);
      upstream_->node = nullptr;
    }
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify();
    done_.wait();
  }

  // Line i answers the i-th request from now on; the last line answers every later one.
  // Until a script is given the node serves.
  void script(std::vector<Line> lines) {
    std::lock_guard lock(mutex_);
    script_ = std::move(lines);
    next_line_ = 0;
  }

  void set_object(std::uint16_t index, std::uint8_t subindex, Bytes value) {
    std::lock_guard lock(mutex_);
    objects_[{index, subindex}] = std::move(value);
  }
  std::optional<Bytes> object(std::uint16_t index, std::uint8_t subindex) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find({index, subindex});
    if (it == objects_.end()) return std::nullopt;
    return it->second;
  }

  // A frame with the one byte 0x00 on cob_id every period, until the node goes.
  void flood(std::uint16_t cob_id, std::chrono::milliseconds period) {
    {
      std::lock_guard lock(mutex_);
      flood_ = Flood{cob_id, period, Clock::now()};
    }
    wake_.notify();
  }

  // Like the kernel's loopback of a real link: every packet taken is broadcast back first, as
  // the reader hears the writer's own frames. Off by default.
  void echo_requests(bool on) {
    std::lock_guard lock(mutex_);
    echo_ = on;
  }
  // Whether taken packets and broadcasts are logged (on by default); a benchmark that runs
  // millions of exchanges turns it off.
  void record(bool on) {
    std::lock_guard lock(mutex_);
    record_ = on;
  }

  // Stands in for a reader that is `lag` behind the bus from now on: every frame still
  // arrives when it is due (its `arrived` time), but is broadcast only `lag` later, and the
  // link's broadcast learns that such frames are on their way, as from the real reader.
  void reader_lag(std::chrono::milliseconds lag) {
    {
      std::lock_guard lock(mutex_);
      lag_ = lag;
      if (!upstream_) {
        upstream_ = std::make_shared<Upstream>();
        upstream_->node = this;
      }
    }
    link_.broadcast.set_upstream(upstream_);
    wake_.notify();
  }

  // Broadcasts at once, from the caller's thread: the frame waits in every subscription.
  void inject(std::uint16_t cob_id, const Bytes& data) {
    std::lock_guard lock(mutex_);
    broadcast_locked(cob_id, data);
  }

  // Every packet taken off the queue, SDO requests and anything else.
  std::vector<Logged> taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
  }
  // The requests on 0x600 + n, n being one of the node's ids.
  std::vector<Logged> requests() const {
    std::lock_guard lock(mutex_);
    std::vector<Logged> out;
    for (const auto& t : taken_) {
      if (serves(t.cob_id)) out.push_back(t);
    }
    return out;
  }
  std::vector<Logged> broadcasts() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  // Waits on the calling thread until n requests have come, or the limit has passed.
  bool wait_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    auto until = Clock::now() + limit;
    while (requests().size() < n) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

 private:
  // The broadcast's view of the frames a lagging reader holds; outlives the node.
  struct Upstream final : rt::Upstream {
    std::mutex mutex;  // before the node's
    ScriptedNode* node = nullptr;
    bool holds_older_than(time_point t) override {
      std::lock_guard lock(mutex);
      if (!node) return false;
      std::lock_guard node_lock(node->mutex_);
      return !node->held_.empty() && node->held_.front().arrived < t;
    }
    void watch(rt::Listener& l, time_point t) override {
      std::lock_guard lock(mutex);
      if (!node) return;
      std::lock_guard node_lock(node->mutex_);
      std::erase_if(node->watchers_, [&](const auto& w) { return w.first == &l; });
      node->watchers_.emplace_back(&l, t);
    }
    void unwatch(rt::Listener& l) override {
      std::lock_guard lock(mutex);
      if (!node) return;
      std::lock_guard node_lock(node->mutex_);
      std::erase_if(node->watchers_, [&](const auto& w) { return w.first == &l; });
    }
  };
  struct Held {
    Clock::time_point arrived;
    std::uint16_t cob_id;
    Bytes data;
  };

  struct Flood {
    std::uint16_t cob_id;
    std::chrono::milliseconds period;
    Clock::time_point next;
  };
  // One segmented transfer in progress, per node.
  struct Transfer {
    enum class Kind { None, Upload, Download } kind = Kind::None;
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    Bytes data;
    std::size_t pos = 0;
    bool toggle = false;
  };

  static asio::awaitable<void> run(ScriptedNode* self) {
    auto& queue = self->link_.queue.second;
    for (;;) {
      Clock::time_point due;
      {
        std::lock_guard lock(self->mutex_);
        if (self->stop_) co_return;
        (void)self->send_due_locked();
        due = self->next_due_locked();
      }
      auto recv = queue.recv();
      auto wake = self->wake_.wait();
      rt::Deadline deadline(due);
      auto r = co_await rt::select(recv, wake, deadline);
      if (r.index() != 0) continue;
      auto& packet = std::get<0>(r);
      if (!packet) co_return;  // every sender gone
      std::size_t woken;
      {
        std::lock_guard lock(self->mutex_);
        woken = self->take_locked(std::move(*packet));
      }
      // As the reader does: whoever an answer woke reads it before the next packet is taken.
      if (woken) co_await rt::yield();
    }
  }

  bool serves(std::uint16_t cob_id) const {
    return cob_id >= 0x600 && cob_id <= 0x67F && nodes_.count(cob_id - 0x600);
  }

  // Returns how many waiting tasks its broadcasts woke.
  std::size_t take_locked(TxPacket packet) {
    const auto now = Clock::now();
    if (record_) taken_.push_back({packet.cob_id, packet.data, now});
    std::size_t woken = 0;
    if (echo_ && packet.cob_id < 0x800 && packet.data.size() <= 8) woken += broadcast_locked(packet.cob_id, packet.data);
    if (!serves(packet.cob_id)) return woken;
    const auto node = static_cast<std::uint8_t>(packet.cob_id - 0x600);
    const auto answer_cob = static_cast<std::uint16_t>(0x580 + node);
    Line line = script_.empty() ? serve() : script_[std::min(next_line_, script_.size() - 1)];
    ++next_line_;
    if (line.serve) {
      schedule_.emplace(now + line.after, std::pair(answer_cob, server_answer(node, packet.data)));
    }
    for (auto& f : line.frames) {
      auto cob = f.cob_id == ANSWER_COB ? answer_cob : f.cob_id;
      schedule_.emplace(now + f.after, std::pair(cob, std::move(f.data)));
    }
    return woken + send_due_locked();
  }

  std::size_t send_due_locked() {
    const auto now = Clock::now();
    std::size_t woken = 0;
    while (!held_.empty() && held_.front().arrived + lag_ <= now) {
      Held h = std::move(held_.front());
      held_.pop_front();
      woken += pass_on_locked(h.cob_id, h.data, h.arrived);
      // As the reader does: those waiting for it to get past this frame, or to run dry.
      const auto past = held_.empty() ? Clock::time_point::max() : h.arrived;
      std::erase_if(watchers_, [&](const auto& w) {
        if (w.second > past) return false;
        w.first->notify(w.first->context);
        return true;
      });
    }
    while (!schedule_.empty() && schedule_.begin()->first <= now) {
      auto [cob, data] = std::move(schedule_.begin()->second);
      schedule_.erase(schedule_.begin());
      woken += broadcast_locked(cob, data);
    }
    if (flood_ && flood_->next <= now) {
      woken += broadcast_locked(flood_->cob_id, {0x00});
      flood_->next = now + flood_->period;
    }
    return woken;
  }

  Clock::time_point next_due_locked() const {
    auto due = Clock::now() + std::chrono::seconds(1);
    if (!schedule_.empty()) due = std::min(due, schedule_.begin()->first);
    if (flood_) due = std::min(due, flood_->next);
    if (!held_.empty()) due = std::min(due, held_.front().arrived + lag_);
    return due;
  }

  // A frame that reaches the bus now: passed on at once, or held as long as the reader lags.
  std::size_t broadcast_locked(std::uint16_t cob_id, const Bytes& data) {
    if (lag_ > std::chrono::milliseconds::zero()) {
      held_.push_back({Clock::now(), cob_id, data});
      return 0;
    }
    return pass_on_locked(cob_id, data, Clock::now());
  }

  std::size_t pass_on_locked(std::uint16_t cob_id, const Bytes& data, Clock::time_point arrived) {
    RxMessage m;
    m.timestamp = Clock::now();
    m.arrived = arrived;
    std::copy_n(data.begin(), std::min<std::size_t>(data.size(), 8), m.data.begin());
    m.dlc = std::min<std::size_t>(data.size(), 8);
    m.cob_id = cob_id;
    if (record_) sent_.push_back({cob_id, data, m.timestamp});
    return link_.broadcast.send(m).woken;
  }

  static Bytes abort_frame(std::uint16_t index, std::uint8_t subindex, std::uint32_t code) {
    return {0x80, static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8), subindex,
            static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(code >> 8),
            static_cast<std::uint8_t>(code >> 16), static_cast<std::uint8_t>(code >> 24)};
  }

  // The server side of expedited and segmented transfers, checking toggles.
  Bytes server_answer(std::uint8_t node, Bytes req) {
    req.resize(8);
    const std::uint8_t cmd = req[0];
    const std::uint16_t index = req[1] | req[2] << 8;
    const std::uint8_t sub = req[3];
    const auto lo = req[1], hi = req[2];
    Transfer& t = transfers_[node];
    constexpr std::uint32_t TOGGLE_NOT_ALTERNATED = 0x05030000;
    constexpr std::uint32_t BAD_SPECIFIER = 0x05040001;
    constexpr std::uint32_t NO_OBJECT = 0x06020000;
    switch (cmd & 0xE0) {
      case 0x40: {  // initiate upload
        auto it = objects_.find({index, sub});
        if (it == objects_.end()) return abort_frame(index, sub, NO_OBJECT);
        const Bytes& v = it->second;
        if (!v.empty() && v.size() <= 4) {
          t = {};
          Bytes r{static_cast<std::uint8_t>(0x43 | (4 - v.size()) << 2), lo, hi, sub, 0, 0, 0, 0};
          std::copy(v.begin(), v.end(), r.begin() + 4);
          return r;
        }
        t = {Transfer::Kind::Upload, index, sub, v, 0, false};
        const auto n = static_cast<std::uint32_t>(v.size());
        return {0x41, lo, hi, sub, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
      }
      case 0x60: {  // upload segment
        if (t.kind != Transfer::Kind::Upload) return abort_frame(0, 0, BAD_SPECIFIER);
        if (((cmd & 0x10) != 0) != t.toggle) return abort_frame(t.index, t.subindex, TOGGLE_NOT_ALTERNATED);
        const std::size_t n = std::min<std::size_t>(7, t.data.size() - t.pos);
        const bool last = t.pos + n == t.data.size();
        Bytes r(8, 0);
        r[0] = static_cast<std::uint8_t>((t.toggle ? 0x10 : 0) | (7 - n) << 1 | (last ? 1 : 0));
        std::copy_n(t.data.begin() + t.pos, n, r.begin() + 1);
        t.pos += n;
        t.toggle = !t.toggle;
        if (last) t = {};
        return r;
      }
      case 0x20: {  // initiate download
        if (cmd & 0x02) {
          const std::size_t unused = (cmd & 0x01) ? (cmd >> 2) & 3 : 0;
          objects_[{index, sub}] = Bytes(req.begin() + 4, req.end() - unused);
          t = {};
        } else {
          t = {Transfer::Kind::Download, index, sub, {}, 0, false};
        }
        return {0x60, lo, hi, sub, 0, 0, 0, 0};
      }
      case 0x00: {  // download segment
        if (t.kind != Transfer::Kind::Download) return abort_frame(0, 0, BAD_SPECIFIER);
        if (((cmd & 0x10) != 0) != t.toggle) return abort_frame(t.index, t.subindex, TOGGLE_NOT_ALTERNATED);
        const std::size_t n = 7 - ((cmd >> 1) & 7);
        t.data.insert(t.data.end(), req.begin() + 1, req.begin() + 1 + n);
        Bytes r{static_cast<std::uint8_t>(0x20 | (t.toggle ? 0x10 : 0)), 0, 0, 0, 0, 0, 0, 0};
        t.toggle = !t.toggle;
        if (cmd & 0x01) {
          objects_[{t.index, t.subindex}] = std::move(t.data);
          t = {};
        }
        return r;
      }
      default:
        return abort_frame(index, sub, BAD_SPECIFIER);
    }
  }

  FakeLink& link_;
  const std::set<std::uint8_t> nodes_;
  rt::Notify wake_;
  std::future<void> done_;

  // Everything below is guarded by mutex_.
  mutable std::mutex mutex_;
  std::vector<Line> script_;
  bool stop_ = false;
  bool echo_ = false;
  bool record_ = true;
  std::size_t next_line_ = 0;
  std::map<std::pair<std::uint16_t, std::uint8_t>, Bytes> objects_;
  std::map<std::uint8_t, Transfer> transfers_;
  std::multimap<Clock::time_point, std::pair<std::uint16_t, Bytes>> schedule_;
  std::optional<Flood> flood_;
  std::vector<Logged> taken_;
  std::vector<Logged> sent_;
  std::chrono::milliseconds lag_{0};
  std::deque<Held> held_;  // in arrival order
  std::vector<std::pair<rt::Listener*, Clock::time_point>> watchers_;
  std::shared_ptr<Upstream> upstream_;
};

}  // namespace vor::test
