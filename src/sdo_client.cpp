#include "sdo_client.hpp"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <variant>

#include "message_parsed.hpp"
#include "rt/interrupt.hpp"
#include "rt/select.hpp"
#include "transmitter.hpp"

namespace vor {

using proto::Flags;
using proto::SdoRequest;
using proto::SdoResponse;
using Kind = proto::ResponseData::Kind;

namespace {

using clock = std::chrono::steady_clock;

// How often a wait that ran out while the reader was behind looks again of its own accord,
// should a wake-up from the reader not come.
constexpr auto BEHIND_RECHECK = std::chrono::milliseconds(100);

// The wrong-answer texts below ("initiate_upload expected InitiateUpload but: " and the
// others, their uneven punctuation included) are fixed word for word: they reach Python users
// as RuntimeError texts, and callers and tests compare them
// (SdoClient.UploadsAndTheirWrongAnswers, SdoClient.DownloadAnswersAreJudgedByTheirVariantAlone,
// test_sdo_bus.py::test_failed_transfer).
std::string wrong_answer(const char* what, const SdoResponse& response) {
  return std::string(what) + proto::debug(response);
}

// Whether an answer provably belongs to another request. Each request has one kind of answer
// besides an abort: an initiate upload an upload answer, an initiate download a download
// answer, each segment request a segment answer of its own direction. An answer of another
// kind, an initiate answer or abort naming another object, or a segment answer with the other
// toggle is the late answer to an earlier attempt or transfer. Taking it would return another
// object's data, or a repeated segment, as a success, or fail a healthy transfer because one
// of its requests had been retried and was answered twice (a write answered twice fails the
// read-back of the same object).
bool answers_another_request(const SdoRequest& request, const SdoResponse& response) {
  const auto& resp = response.resp;
  auto names_other = [](const auto& asked, const auto& answer) {
    return answer.index != asked.index || answer.subindex != asked.subindex;
  };
  auto initiate = [&](const auto& asked, auto expected) -> bool {
    if (auto* a = resp.abort()) return names_other(asked, *a);
    auto* a = (resp.*expected)();
    return !a || names_other(asked, *a);
  };
  auto segment = [&](auto expected) -> bool {
    if (resp.abort()) return false;
    if (!(resp.*expected)()) return true;
    return request.cmd.contains(Flags::TOGGLE_BIT) != response.cmd.contains(Flags::TOGGLE_BIT);
  };
  using R = proto::ResponseData;
  return std::visit(
      [&](const auto& asked) -> bool {
        using T = std::decay_t<decltype(asked)>;
        if constexpr (std::is_same_v<T, proto::InitiateUpload>) return initiate(asked, &R::upload);
        else if constexpr (std::is_same_v<T, proto::UploadSegment>) return segment(&R::upload_segment);
        else if constexpr (std::is_same_v<T, proto::DownloadSegment>) return segment(&R::download_segment);
        else return initiate(asked, &R::download);  // either initiate download
      },
      request.req);
}

// The receive loop of one attempt as one select branch.
//
// A client woken by every frame would, for each frame read: end the attempt with Timeout if
// its wait began a whole limit before the frame came; take a frame of the node as the
// answer; end the attempt as a passed window for any other frame read once the window is
// over; and otherwise wait again, with a fresh limit. Only a frame of the node can end the
// attempt while the window is open, so this branch waits keyed on the node's answers (see
// rt/broadcast.hpp), and a timer at the window's end, and reads the frames in between in bulk
// when it wakes, applying the same rules with the time each frame reached the host in place
// of the moment that client would have looked at it. Past the window every frame may end the
// attempt, so every frame wakes it. What it reads, in what order, and when it lags are those
// of that client; only the wake-ups are fewer.
//
// The times are the kernel's receive times, so that a node is judged by when its answer came,
// not by how far behind the bus a loaded reader was when it read it: a wait that runs out
// while the reader still holds older frames waits for them first.
//
// Shared objects: unsafe; lives in one attempt.
class AnswerWait {
 public:
  struct Ended {
    enum class Kind { Frame, Timeout, WindowPassed } kind;
    RxMessage message{};  // with Frame: a frame of the node, read after the cutoff
  };
  using value_type = Ended;

  // `timer` is the client's: one timer per client, not per wait.
  AnswerWait(RxBroadcast::Subscription& rx, rt::LazyTimer& timer,
             std::uint8_t node_id, clock::time_point queued, std::chrono::nanoseconds limit,
             clock::time_point cutoff)
      : rx_(rx),
        timer_(timer),
        interest_(rx),
        node_id_(node_id),
        cob_id_(static_cast<std::uint16_t>(0x580 + node_id)),
        limit_(limit),
        window_end_(queued + limit),
        cutoff_(cutoff),
        wait_start_(queued),
        next_seq_(rx.position()) {}
  AnswerWait(const AnswerWait&) = delete;
  AnswerWait& operator=(const AnswerWait&) = delete;
  ~AnswerWait() { unwatch(); }

  std::optional<Ended> poll() {
    auto ended = read();
    // What the wait needs next may have moved with what was read (a frame restarts the
    // wait's limit): set it up now, the select will not ask again before it sleeps.
    if (!ended && waker_) refresh();
    return ended;
  }

  void arm(const std::shared_ptr<rt::Waker>& w, const asio::any_io_executor& ex) {
    waker_ = w;
    executor_ = ex;
    refresh();
  }

  void disarm() {
    unwatch();
    interest_.disarm();
    timer_.clear();
    timer_at_.reset();
    waker_.reset();
  }

  // An answer of the node that proved to belong to another request counts as any other
  // frame read then; true when that ends the attempt as a passed window.
  bool passed_over(clock::time_point read_at) {
    if (read_at >= window_end_) return true;
    wait_start_ = std::max(wait_start_, read_at);
    return false;
  }

 private:
  std::optional<Ended> read() {
    const auto now = clock::now();
    bool asked_upstream = false;
    for (;;) {
      std::optional<Ended> ended;
      using Visit = RxBroadcast::Subscription::Visit;
      auto end = rx_.scan([&](const RxMessage& m, std::uint64_t seq) {
        // After a gap (frames that counted as read while the wait was keyed, since
        // overwritten) the last frame before this one is unknown: no wait is known to have
        // run out before it.
        const bool follows = seq == next_seq_;
        next_seq_ = seq + 1;
        if (follows && m.arrived - wait_start_ >= limit_) {
          ended = Ended{Ended::Kind::Timeout};
          next_seq_ = seq;
          return Visit::Leave;  // it came after that wait had ended: the next wait's
        }
        if (is_answer_of_node(m) && m.arrived >= cutoff_) {
          ended = Ended{Ended::Kind::Frame, m};
          return Visit::Take;
        }
        if (m.arrived >= window_end_) {
          ended = Ended{Ended::Kind::WindowPassed};
          return Visit::Take;
        }
        wait_start_ = std::max(wait_start_, m.arrived);
        return Visit::Next;
      });
      if (ended) return ended;
      using Kind = RxBroadcast::Subscription::ScanEnd::Kind;
      switch (end.kind) {
        case Kind::Lagged:
          // The next read yields the oldest message still held, after a fresh wait.
          if (now >= window_end_) return Ended{Ended::Kind::WindowPassed};
          wait_start_ = std::max(wait_start_, now);
          continue;
        case Kind::Closed:
          // The reader has ended and every wait would end at once: sit out the window
          // instead of spinning, then fail as a window that passed.
          closed_ = true;
          if (now >= window_end_) return Ended{Ended::Kind::WindowPassed};
          return std::nullopt;
        case Kind::Drained:
          behind_ = false;
          if (now - wait_start_ < limit_) return std::nullopt;
          // Silence is only silence once the reader has caught up with the bus: a frame
          // that came before the wait ran out may still be in its socket. Asked once, after
          // the scan, then one more scan for what the reader broadcast meanwhile; a frame it
          // takes in after the look came after the limit.
          if (asked_upstream) return Ended{Ended::Kind::Timeout};
          asked_upstream = true;
          if (upstream() && upstream()->holds_older_than(wait_start_ + limit_)) {
            behind_ = true;
            return std::nullopt;
          }
          continue;
        case Kind::Stopped:
          return std::nullopt;  // not without `ended`
      }
    }
  }

  // Whom to be woken by, and when, from what has been read so far.
  void refresh() {
    const auto now = clock::now();
    clock::time_point at;
    if (closed_) {
      at = window_end_;
    } else if (behind_) {
      // Woken by the node's answer, or once the reader has passed on a frame that came
      // after the window (every such frame ends the attempt, whatever it is), or has
      // nothing left; and now and then regardless, so that nothing can keep it waiting.
      interest_.key(*waker_, cob_id_);
      watch();
      at = now + BEHIND_RECHECK;
    } else if (now < window_end_) {
      interest_.key(*waker_, cob_id_);
      at = window_end_;  // never later than the wait's own limit: that began in the window
    } else {
      interest_.every(*waker_);
      at = wait_start_ + limit_;
    }
    if (!behind_) unwatch();
    if (timer_at_ && *timer_at_ == at) return;
    timer_.wait_until(executor_, at, waker_);  // a time already passed fires at once
    timer_at_ = at;
  }

  // Again after every wake-up: the reader lets go of a watcher when it wakes it. Only in
  // the behind mode, which only a positive look at the upstream enters.
  void watch() {
    if (!watching_) upstream_listener_ = rt::Listener::for_waker(*waker_);  // not listed now
    upstream_->watch(upstream_listener_, window_end_);
    watching_ = true;
    // The reader may have caught up between the look and the watch.
    if (!upstream_->holds_older_than(wait_start_ + limit_)) waker_->fire();
  }
  void unwatch() {
    if (watching_) upstream_->unwatch(upstream_listener_);
    watching_ = false;
  }

  // Looked up on the first need: most attempts end with their answer and never ask.
  rt::Upstream* upstream() {
    if (!upstream_looked_up_) {
      upstream_ = rx_.upstream();
      upstream_looked_up_ = true;
    }
    return upstream_.get();
  }

  // The client's own requests heard back (Rsdo), and every other kind, are not answers.
  bool is_answer_of_node(const RxMessage& m) const {
    auto [kind, node] = classify_cob_id(m.cob_id);
    return kind == MessageKind::Tsdo && node == node_id_;
  }

  RxBroadcast::Subscription& rx_;
  rt::LazyTimer& timer_;
  RxBroadcast::Subscription::Interest interest_;
  const std::uint8_t node_id_;
  const std::uint16_t cob_id_;  // the node's answers; the key its wake-ups are asked for by
  const std::chrono::nanoseconds limit_;
  const clock::time_point window_end_;
  const clock::time_point cutoff_;
  clock::time_point wait_start_;  // when the current wait of that client began
  std::uint64_t next_seq_;        // of the frame after the last one visited
  bool closed_ = false;
  bool behind_ = false;  // the wait ran out while the reader still held older frames
  std::shared_ptr<rt::Upstream> upstream_;  // the reader's backlog, where there is a reader
  bool upstream_looked_up_ = false;
  rt::Listener upstream_listener_;          // while watching it
  bool watching_ = false;
  std::shared_ptr<rt::Waker> waker_;  // while armed
  asio::any_io_executor executor_;
  std::optional<clock::time_point> timer_at_;  // while this wait has the timer aimed
};

}  // namespace

void SdoClient::begin_transfer() {
  interface_.rx.skip_held();
  awaiting_first_request_ = true;
}

asio::awaitable<Result<SdoResponse, CoError>> SdoClient::send_and_wait(const SdoRequest& request) {
  auto bytes = proto::encode(request);
  if (!bytes.ok()) co_return err(CoError::codec(bytes.error().debug()));
  TxPacket packet = TxPacket::make(static_cast<std::uint16_t>(0x600 | node_id_), bytes.value());

  // Taken before the hand-over: a frame read before it cannot answer this request, while one
  // read just after it may (the writer can send before this task looks at the clock again).
  const auto before = clock::now();
  {
    auto send = interface_.tx.send(packet);
    auto limit = rt::Deadline::after(timeout_);
    rt::InterruptListener interrupt;
    auto queued = co_await rt::select(send, limit, interrupt);
    // Timed out, closed (the writer has ended) or interrupted: all the same to the caller.
    if (queued.index() != 0 || !std::get<0>(queued)) co_return err(CoError::tx_packer_timeout());
  }
  if (awaiting_first_request_) {
    cutoff_ = before;
    awaiting_first_request_ = false;
  }

  // The window opens when the request is queued, not when it reaches the bus.
  AnswerWait answer(interface_.rx, answer_timer_, node_id_, clock::now(), timeout_, cutoff_);
  rt::InterruptListener interrupt;
  for (;;) {
    auto r = co_await rt::select(answer, interrupt);
    if (r.index() == 1) co_return err(CoError::tx_packer_timeout());
    const AnswerWait::Ended& ended = std::get<0>(r);
    switch (ended.kind) {
      case AnswerWait::Ended::Kind::Timeout:
        co_return err(CoError::timeout());
      case AnswerWait::Ended::Kind::WindowPassed:
        co_return err(CoError::sdo_retry_error(attempts_));
      case AnswerWait::Ended::Kind::Frame:
        break;
    }
    // Matched by COB-ID; the specifier is the caller's to judge. Only an answer that
    // provably belongs to another request is passed over as stale.
    auto response = proto::decode(ended.message.data);
    if (!response.ok()) co_return err(CoError::codec(response.error().debug()));
    if (answers_another_request(request, response.value())) {
      if (answer.passed_over(ended.message.arrived)) co_return err(CoError::sdo_retry_error(attempts_));
      continue;
    }
    co_return std::move(response).value();
  }
}

asio::awaitable<Result<SdoResponse, CoError>> SdoClient::retry_send_and_wait(SdoRequest request) {
  Result<SdoResponse, CoError> result = err(CoError::sdo_retry_error(attempts_));
  for (std::size_t i = 0; i < attempts_; ++i) {
    result = co_await send_and_wait(request);
    if (result.ok()) co_return result;  // an abort answer too: the caller judges it
  }
  co_return result;
}

asio::awaitable<Result<std::vector<std::uint8_t>, CoError>> SdoClient::upload(
    std::uint16_t index, std::uint8_t subindex) {
  begin_transfer();
  // Requests are named before they go into a co_await: GCC 12 mishandles prvalue arguments
  // of a coroutine call across its suspension.
  SdoRequest initiate{Flags::S_2, proto::InitiateUpload{index, subindex, {}}};
  auto initiated = co_await retry_send_and_wait(std::move(initiate));
  if (!initiated.ok()) co_return err(std::move(initiated).error());
  const SdoResponse& first = initiated.value();
  const proto::UploadResponse* up = first.resp.upload();
  if (!up) co_return err(CoError::sdo_wrong_answer(wrong_answer("initiate_upload expected InitiateUpload but: ", first)));

  std::uint32_t size = 0;
  switch (up->data.kind()) {
    case proto::UploadResponseData::Kind::DataExpedited:
      co_return *up->data.data_expedited();
    case proto::UploadResponseData::Kind::Size:
      size = *up->data.size();
      break;
    case proto::UploadResponseData::Kind::ExpeditedWithoutSize:
      co_return err(CoError::sdo_wrong_answer("resp EXPEDITED=1 but SIZE_SPECIFIED=0. Not supported: " +
                                              proto::debug(first.cmd)));
    case proto::UploadResponseData::Kind::E0S0NotSupported:
      co_return err(CoError::sdo_wrong_answer("resp EXPEDITED=0 but SIZE_SPECIFIED=0. Not supported: " +
                                              proto::debug(first.cmd)));
  }

  // Only the indicated size ends the phase: c bits and toggles of the answers are not looked
  // at, and a size of 0 still costs one exchange.
  bool toggle = false;
  std::vector<std::uint8_t> collected;
  for (;;) {
    Flags cmd = Flags::S_3 | (toggle ? Flags::TOGGLE_BIT : Flags());
    SdoRequest request{cmd, proto::UploadSegment{}};
    auto answer = co_await retry_send_and_wait(std::move(request));
    toggle = !toggle;
    if (!answer.ok()) co_return err(std::move(answer).error());
    const proto::SegmentData* seg = answer.value().resp.upload_segment();
    if (!seg) {
      co_return err(CoError::sdo_wrong_answer(
          wrong_answer("upload_segment: expected UploadSegment but: ", answer.value())));
    }
    collected.insert(collected.end(), seg->data.begin(), seg->data.end());
    if (collected.size() >= size) {
      collected.resize(size);
      co_return collected;
    }
  }
}

asio::awaitable<Result<void, CoError>> SdoClient::download(std::uint16_t index,
                                                           std::uint8_t subindex,
                                                           std::vector<std::uint8_t> data) {
  if (data.size() > 4) co_return co_await download_segmented(index, subindex, std::move(data));
  begin_transfer();
  // Empty data aborts here with "wrong size", before any frame.
  auto request = proto::initiate_download_expedited(index, subindex, data);
  auto answer = co_await retry_send_and_wait(std::move(request));
  if (!answer.ok()) co_return err(std::move(answer).error());
  if (!answer.value().resp.download()) {
    co_return err(CoError::sdo_wrong_answer(
        wrong_answer("initiate_download_expedited: expected InitiateDownload but: ", answer.value())));
  }
  co_return Result<void, CoError>{};
}

asio::awaitable<Result<void, CoError>> SdoClient::download_segmented(std::uint16_t index,
                                                                     std::uint8_t subindex,
                                                                     std::vector<std::uint8_t> data) {
  // Aborts before anything is sent when the size does not fit the 32-bit field.
  auto initiate = proto::initiate_download(index, subindex, data.size());
  begin_transfer();
  auto answer = co_await retry_send_and_wait(std::move(initiate));
  if (!answer.ok()) co_return err(std::move(answer).error());
  if (!answer.value().resp.download()) {
    co_return err(CoError::sdo_wrong_answer(
        wrong_answer("initiate_download: expected InitiateDownload but: ", answer.value())));
  }
  bool toggle = false;
  for (std::size_t offset = 0; offset < data.size(); offset += 7) {
    const std::size_t len = std::min<std::size_t>(7, data.size() - offset);
    auto request = proto::download_segment(toggle, std::span(data).subspan(offset, len));
    if (offset + len == data.size()) request.cmd |= Flags::CONTINUE;
    auto seg = co_await retry_send_and_wait(std::move(request));
    toggle = !toggle;
    if (!seg.ok()) co_return err(std::move(seg).error());
    if (!seg.value().resp.download_segment()) {
      co_return err(CoError::sdo_wrong_answer(
          wrong_answer("download_segment: expected DownloadSegment but: ", seg.value())));
    }
  }
  co_return Result<void, CoError>{};
}

void create_all_clients(CanOpenInterface& interface, std::chrono::milliseconds timeout) {
  SdoClientMap map;
  for (unsigned node = 2; node <= 127; ++node) {
    auto id = static_cast<std::uint8_t>(node);
    map[id] = std::make_shared<rt::Mutex<SdoClient>>(timeout, interface.clone(), SDO_ATTEMPTS, id);
  }
  interface.set_sdo_clients(std::move(map));
}

}  // namespace vor
