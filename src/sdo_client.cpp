#include "sdo_client.hpp"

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

}  // namespace

asio::awaitable<Result<SdoResponse, CoError>> SdoClient::send_and_wait(const SdoRequest& request) {
  using clock = std::chrono::steady_clock;
  auto bytes = proto::encode(request);
  if (!bytes.ok()) co_return err(CoError::codec(bytes.error().debug()));
  TxPacket packet = TxPacket::make(static_cast<std::uint16_t>(0x600 | node_id_), bytes.value());

  {
    auto send = interface_.tx.send(packet);
    auto limit = rt::Deadline::after(timeout_);
    rt::InterruptListener interrupt;
    auto queued = co_await rt::select(send, limit, interrupt);
    // Timed out, closed (the writer has ended) or interrupted: all the same to the caller.
    if (queued.index() != 0 || !std::get<0>(queued)) co_return err(CoError::tx_packer_timeout());
  }

  // The window opens when the request is queued, not when it reaches the bus.
  const auto t0 = clock::now();
  for (;;) {
    if (clock::now() - t0 >= timeout_) co_return err(CoError::sdo_retry_error(attempts_));
    auto next = interface_.rx.recv();
    auto limit = rt::Deadline::after(timeout_);  // every wait gets a fresh limit
    rt::InterruptListener interrupt;
    auto r = co_await rt::select(next, limit, interrupt);
    if (r.index() == 2) co_return err(CoError::tx_packer_timeout());
    if (r.index() == 1) co_return err(CoError::timeout());
    auto& got = std::get<0>(r);
    using RK = rt::RecvResult<RxMessage>::Kind;
    if (got.kind == RK::Lagged) continue;  // the next read yields the oldest still held
    if (got.kind == RK::Closed) {
      // The reader has ended and every wait would end at once: sit out the window instead of
      // spinning, then fail as a window that passed.
      rt::Deadline window_end(t0 + timeout_);
      rt::InterruptListener late_interrupt;
      auto w = co_await rt::select(window_end, late_interrupt);
      if (w.index() == 1) co_return err(CoError::tx_packer_timeout());
      continue;
    }
    // Matched by COB-ID; the specifier is the caller's to judge. Only an answer that
    // provably belongs to another request is passed over as stale.
    auto parsed = RxMessageParsed::make(*got.value);
    if (parsed.kind != MessageKind::Tsdo || parsed.node_id != node_id_) continue;
    auto response = proto::decode(parsed.message.data);
    if (!response.ok()) co_return err(CoError::codec(response.error().debug()));
    if (answers_another_request(request, response.value())) continue;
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

void create_all_clients(CanOpenInterface& interface) {
  SdoClientMap map;
  for (unsigned node = 2; node <= 127; ++node) {
    auto id = static_cast<std::uint8_t>(node);
    map[id] = std::make_shared<rt::Mutex<SdoClient>>(SDO_TIMEOUT, interface.clone(), SDO_ATTEMPTS, id);
  }
  interface.set_sdo_clients(std::move(map));
}

}  // namespace vor
