#include "sdo_client.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <csignal>
#include <ctime>
#include <cstdio>
#include <numeric>
#include <thread>

#include "support/link.hpp"
#include "support/run.hpp"
#include "support/scripted_node.hpp"

namespace vor {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;
using test::answer;
using test::answers;
using test::ANSWER_COB;
using test::Bytes;
using test::Line;
using test::serve;
using test::silent;

constexpr std::uint8_t NODE = 5;

// co_spawn wants a default-constructible result, which a Result with a value is not.
using Upload = std::optional<Result<Bytes, CoError>>;
using DownloadResult = Result<void, CoError>;

asio::awaitable<Upload> upload(SdoClient* client, std::uint16_t index, std::uint8_t subindex) {
  co_return co_await client->upload(index, subindex);
}

// 1, 2, ... n
Bytes counting(std::size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), 1);
  return b;
}

std::string text(const Upload& r) {
  return r->ok() ? debug_bytes(r->value()) : r->error().debug();
}
std::string text(const DownloadResult& r) { return r.ok() ? "ok" : r.error().debug(); }

std::vector<std::uint8_t> commands(const std::vector<test::Logged>& requests) {
  std::vector<std::uint8_t> out;
  for (const auto& r : requests) out.push_back(r.data.at(0));
  return out;
}

// Every request went to 0x600 + node and is a full 8-byte frame.
void expect_addressed(const std::vector<test::Logged>& requests, std::uint8_t node) {
  for (const auto& r : requests) {
    EXPECT_EQ(r.cob_id, 0x600 + node);
    EXPECT_EQ(r.data.size(), 8u);
  }
}

// The client as start makes it, for the tests of its time limits.
SdoClient timed_client_of(test::FakeLink& link) {
  return SdoClient(SDO_TIMEOUT, link.interface.clone(), SDO_ATTEMPTS, NODE);
}

// For behaviour that does not depend on the time limits: with 2 s windows only the event
// under test ends a wait, however loaded the host is (a prompt answer may take longer than
// 20 ms to arrive under a sanitizer on a busy machine, and is then rightly retried).
constexpr auto PATIENT = std::chrono::seconds(2);

SdoClient client_of(test::FakeLink& link) {
  return SdoClient(PATIENT, link.interface.clone(), SDO_ATTEMPTS, NODE);
}

// ---- transfers and their frames ----

TEST(SdoClient, DownloadsSendTheseFramesAndTheServerGetsTheData) {
  struct Case {
    Bytes data;
    std::vector<Bytes> frames;
  } cases[] = {
      {{0x11}, {{0x2F, 0x00, 0x20, 0x00, 0x11, 0x00, 0x00, 0x00}}},
      {{0x11, 0x12, 0x13, 0x14}, {{0x23, 0x00, 0x20, 0x00, 0x11, 0x12, 0x13, 0x14}}},
      {counting(5),
       {{0x21, 0x00, 0x20, 0x00, 0x05, 0x00, 0x00, 0x00},
        {0x05, 0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x00}}},
      {counting(10),
       {{0x21, 0x00, 0x20, 0x00, 0x0A, 0x00, 0x00, 0x00},
        {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07},
        {0x19, 0x08, 0x09, 0x0A, 0x00, 0x00, 0x00, 0x00}}},
      {counting(14),
       {{0x21, 0x00, 0x20, 0x00, 0x0E, 0x00, 0x00, 0x00},
        {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07},
        {0x11, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E}}},
  };
  test::Pool pool;
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_bytes(c.data));
    test::FakeLink link;
    test::ScriptedNode node(link, pool.ex());
    auto client = client_of(link);
    EXPECT_EQ(text(pool.run(client.download(0x2000, 0, c.data))), "ok");
    auto requests = node.requests();
    expect_addressed(requests, NODE);
    std::vector<Bytes> sent;
    for (auto& r : requests) sent.push_back(r.data);
    EXPECT_EQ(sent, c.frames);
    EXPECT_EQ(node.object(0x2000, 0), c.data);
  }
}

TEST(SdoClient, UploadsAndTheirWrongAnswers) {
  struct Case {
    const char* name;
    std::uint16_t index;
    std::uint8_t subindex;
    std::vector<Line> lines;
    std::vector<std::uint8_t> commands;  // of the requests, in order
    std::string result;                  // the bytes, or the error's rendering
  } cases[] = {
      {"expedited, n = 1", 0x2000, 1,
       {answer({0x47, 0x00, 0x20, 0x01, 0x01, 0x02, 0x03, 0xFF})}, {0x40}, "[1, 2, 3]"},
      {"expedited in a frame of 5 bytes", 0x2000, 1,
       {answer({0x4F, 0x00, 0x20, 0x01, 0x2A})}, {0x40}, "[42]"},
      {"an answer naming another object is stale: passed over on every attempt", 0x2000, 1,
       {answer({0x4B, 0x00, 0x30, 0x07, 0xAA, 0xBB, 0x00, 0x00})}, {0x40, 0x40, 0x40},
       "Timeout(Elapsed(()))"},
      {"a segment answer with the other toggle is stale: passed over", 0x2000, 1,
       {answer({0x41, 0x00, 0x20, 0x01, 0x03, 0x00, 0x00, 0x00}),
        answer({0x19, 0x0A, 0x0B, 0x0C, 0x00, 0x00, 0x00, 0x00}),   // toggle 1 to a toggle-0 request
        answer({0x09, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00})},  // the retry's own answer
       {0x40, 0x60, 0x60}, "[1, 2, 3]"},
      {"the initiate answered twice (its retry was answered too): the second is passed over", 0x2000, 1,
       {answers({{0x41, 0x00, 0x20, 0x01, 0x03, 0x00, 0x00, 0x00},
                 {0x41, 0x00, 0x20, 0x01, 0x03, 0x00, 0x00, 0x00}}),
        answer({0x09, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00})},
       {0x40, 0x60}, "[1, 2, 3]"},
      {"a segment answer to the initiate is stale: passed over", 0x2000, 1,
       {answers({{0x09, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00},
                 {0x4F, 0x00, 0x20, 0x01, 0x2A}})},
       {0x40}, "[42]"},
      {"a download answer of the object is stale (a write answered twice): passed over", 0x2000, 1,
       {answers({{0x60, 0x00, 0x20, 0x01, 0x00, 0x00, 0x00, 0x00},
                 {0x4F, 0x00, 0x20, 0x01, 0x2A}})},
       {0x40}, "[42]"},
      {"segments of 7 and 3", 0x2000, 1,
       {answer({0x41, 0x00, 0x20, 0x01, 0x0A, 0x00, 0x00, 0x00}),
        answer({0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}),
        answer({0x19, 0x08, 0x09, 0x0A, 0x00, 0x00, 0x00, 0x00})},
       {0x40, 0x60, 0x70}, "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]"},
      {"size 0 still costs one segment exchange", 0x2000, 1,
       {answer({0x41, 0x00, 0x20, 0x01, 0x00, 0x00, 0x00, 0x00}),
        answer({0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07})},
       {0x40, 0x60}, "[]"},
      {"bytes past the indicated size are cut", 0x2000, 1,
       {answer({0x41, 0x00, 0x20, 0x01, 0x05, 0x00, 0x00, 0x00}),
        answer({0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07})},
       {0x40, 0x60}, "[1, 2, 3, 4, 5]"},
      {"only the size ends the phase, not the c bit", 0x2000, 1,
       {answer({0x41, 0x00, 0x20, 0x01, 0x0A, 0x00, 0x00, 0x00}),
        answer({0x09, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00}),   // 3 bytes, c set
        answer({0x1F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),   // no bytes, c set
        answer({0x01, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A})},  // 7 bytes
       {0x40, 0x60, 0x70, 0x60}, "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]"},
      {"expedited without size", 0x2000, 1,
       {answer({0x42, 0x00, 0x20, 0x01, 0x01, 0x02, 0x03, 0x04})}, {0x40},
       R"x(SdoWrongAnswer("resp EXPEDITED=1 but SIZE_SPECIFIED=0. Not supported: Flags(S_2 | EXPEDITED)"))x"},
      {"neither expedited nor size", 0x2000, 1,
       {answer({0x40, 0x00, 0x20, 0x01, 0x01, 0x02, 0x03, 0x04})}, {0x40},
       R"x(SdoWrongAnswer("resp EXPEDITED=0 but SIZE_SPECIFIED=0. Not supported: Flags(S_2)"))x"},
      {"abort with a known code: one exchange", 0x1000, 1,
       {answer({0x80, 0x00, 0x10, 0x01, 0x00, 0x00, 0x02, 0x06})}, {0x40},
       R"x(SdoWrongAnswer("initiate_upload expected InitiateUpload but: SdoResponse { cmd: Flags(S_4), resp: Abort(AbortResponse { index: 4096, subindex: 1, reason: ObjectDoesNotExistInObjectDictionary }) }"))x"},
      {"abort during the segments", 0x2000, 1,
       {answer({0x41, 0x00, 0x20, 0x01, 0x0A, 0x00, 0x00, 0x00}),
        answer({0x80, 0x00, 0x20, 0x01, 0x00, 0x00, 0x03, 0x05})},
       {0x40, 0x60},
       R"x(SdoWrongAnswer("upload_segment: expected UploadSegment but: SdoResponse { cmd: Flags(S_4), resp: Abort(AbortResponse { index: 8192, subindex: 1, reason: ToggleBitNotAlternated }) }"))x"},
  };
  test::Pool pool;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeLink link;
    test::ScriptedNode node(link, pool.ex());
    node.script(c.lines);
    auto client = client_of(link);
    EXPECT_EQ(text(pool.run(upload(&client, c.index, c.subindex))), c.result);
    auto requests = node.requests();
    expect_addressed(requests, NODE);
    EXPECT_EQ(commands(requests), c.commands);
    const Bytes initiate{0x40, static_cast<std::uint8_t>(c.index), static_cast<std::uint8_t>(c.index >> 8),
                         c.subindex, 0, 0, 0, 0};
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (requests[i].data[0] == 0x40) {
        EXPECT_EQ(requests[i].data, initiate);
      } else {
        EXPECT_EQ(requests[i].data, Bytes({requests[i].data[0], 0, 0, 0, 0, 0, 0, 0}));
      }
    }
  }
}

TEST(SdoClient, DownloadAnswersAreJudgedByTheirVariantAlone) {
  const Bytes init10{0x21, 0x00, 0x20, 0x00, 0x0A, 0x00, 0x00, 0x00};
  const Bytes seg1{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  const Bytes seg2{0x19, 0x08, 0x09, 0x0A, 0x00, 0x00, 0x00, 0x00};
  struct Case {
    const char* name;
    Bytes data;
    std::vector<Line> lines;
    std::vector<Bytes> frames;
    std::string result;
  } cases[] = {
      {"odd size and low bits in the answers", counting(10),
       {answer({0x6F, 0x00, 0x20, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}),
        answer({0x2F, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}),
        answer({0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})},
       {init10, seg1, seg2}, "ok"},
      {"an answer naming another object is stale: passed over on every attempt", counting(10),
       {answer({0x60, 0x34, 0x12, 0x09, 0x00, 0x00, 0x00, 0x00})},
       {init10, init10, init10}, "Timeout(Elapsed(()))"},
      {"expedited answered by an abort", {0x11, 0x12, 0x13, 0x14},
       {answer({0x80, 0x00, 0x20, 0x00, 0x00, 0x00, 0x02, 0x06})},
       {{0x23, 0x00, 0x20, 0x00, 0x11, 0x12, 0x13, 0x14}},
       R"x(SdoWrongAnswer("initiate_download_expedited: expected InitiateDownload but: SdoResponse { cmd: Flags(S_4), resp: Abort(AbortResponse { index: 8192, subindex: 0, reason: ObjectDoesNotExistInObjectDictionary }) }"))x"},
      {"an upload answer of the object is stale: passed over", counting(10),
       {answers({{0x43, 0x00, 0x20, 0x00, 0x01, 0x02, 0x03, 0x04},
                 {0x60, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00}}),
        answer({0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
        answer({0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})},
       {init10, seg1, seg2}, "ok"},
      {"segment answers to the initiate and of the other direction are stale: passed over", counting(10),
       {answers({{0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                 {0x60, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00}}),
        answers({{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                 {0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}),
        answer({0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})},
       {init10, seg1, seg2}, "ok"},
      {"the initiate answered twice (its retry was answered too): the second is passed over", counting(10),
       {answers({{0x60, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00},
                 {0x60, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00}}),
        answer({0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
        answer({0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})},
       {init10, seg1, seg2}, "ok"},
      {"segment answered by an abort: nothing more is sent", counting(10),
       {answer({0x60, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00}),
        answer({0x80, 0x00, 0x20, 0x00, 0x00, 0x00, 0x03, 0x05})},
       {init10, seg1},
       R"x(SdoWrongAnswer("download_segment: expected DownloadSegment but: SdoResponse { cmd: Flags(S_4), resp: Abort(AbortResponse { index: 8192, subindex: 0, reason: ToggleBitNotAlternated }) }"))x"},
  };
  test::Pool pool;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeLink link;
    test::ScriptedNode node(link, pool.ex());
    node.script(c.lines);
    auto client = client_of(link);
    EXPECT_EQ(text(pool.run(client.download(0x2000, 0, c.data))), c.result);
    std::vector<Bytes> sent;
    for (auto& r : node.requests()) sent.push_back(r.data);
    EXPECT_EQ(sent, c.frames);
  }
}

// The abort is caught where it is thrown: read on the test thread after crossing a future,
// the exception object looks raced to ThreadSanitizer, which cannot see libsupc++'s
// reference count.
asio::awaitable<std::string> abort_text(SdoClient* client, Bytes data) {
  try {
    (void)co_await client->download(0x2000, 0, data);
  } catch (const Abort& e) {
    co_return e.what();
  }
  co_return "no abort";
}

TEST(SdoClient, EmptyDownloadAbortsBeforeAnyFrame) {
  test::Pool pool;
  test::FakeLink link;
  auto client = client_of(link);
  EXPECT_EQ(pool.run(abort_text(&client, {})), "wrong size");
  EXPECT_EQ(link.queue.second.size(), 0u);
}

// ---- answers that do not decode ----

TEST(SdoClient, UndecodableAnswersAreRetriedThenFailWithCodec) {
  struct Case {
    const char* name;
    Bytes answer;
    std::string contains;
  } cases[] = {
      {"unknown abort code 0x060A0023", {0x80, 0x00, 0x10, 0x01, 0x23, 0x00, 0x0A, 0x06},
       "Abort: NoVariant at 4 \"Unexpected value for enum: 101318691\""},
      {"specifier 5", {0xA0, 0x00, 0x10, 0x01, 0x00, 0x00, 0x02, 0x06},
       "Abort: Assert at 1 \"assertion failed: `cmd & Flags :: S_MASK == Flags :: S_4`\""},
      {"abort frame of 4 bytes", {0x80, 0x00, 0x10, 0x01}, "Unexpected value for enum: 0\""},
  };
  test::Pool pool;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeLink link;
    test::ScriptedNode node(link, pool.ex());
    node.script({answer(c.answer)});
    auto client = client_of(link);
    auto r = pool.run(upload(&client, 0x1000, 1));
    ASSERT_FALSE(r->ok());
    const std::string got = r->error().debug();
    EXPECT_EQ(got.rfind("Codec(NoVariant at 1 [", 0), 0u) << got;
    EXPECT_NE(got.find(c.contains), std::string::npos) << got;
    auto requests = node.requests();
    ASSERT_EQ(requests.size(), 3u);  // the same request each time
    for (const auto& q : requests) EXPECT_EQ(q.data, Bytes({0x40, 0x00, 0x10, 0x01, 0, 0, 0, 0}));
  }
}

// ---- what the receive loop takes ----

TEST(SdoClient, TakesOnlyTheNodesAnswerAndSurvivesLag) {
  test::Pool pool;
  test::FakeLink link;
  test::ScriptedNode node(link, pool.ex());
  auto client = client_of(link);
  // Each would end the upload differently if it were taken as the answer.
  const Bytes decoy{0x43, 0x00, 0x20, 0x01, 0xEE, 0xEE, 0xEE, 0xEE};
  node.script({test::frames({
      {0x600 + NODE, {0x40, 0x00, 0x20, 0x01, 0x00, 0x00, 0x00, 0x00}},  // our request heard back
      {0x000, {0x01, NODE}},                                              // NMT
      {0x080, {}},                                                        // SYNC
      {0x700 + NODE, {0x05}},                                             // heartbeat
      {0x580 + 6, decoy},                                                 // another node's answer
      {0x580 + 4, decoy},
      {0x080 + NODE, decoy},                                              // EMCY
      {0x180 + NODE, decoy},                                              // PDO
      {0x680 + NODE, decoy},
      {0x7E5, decoy},                                                     // LSS
      {ANSWER_COB, {0x43, 0x00, 0x20, 0x01, 0x11, 0x22, 0x33, 0x44}},
  })});
  EXPECT_EQ(text(pool.run(upload(&client, 0x2000, 1))), "[17, 34, 51, 68]");
  EXPECT_EQ(node.requests().size(), 1u);

  // A stale answer pushed out of the subscription by 200 other frames is lost; the client
  // reads past the loss and takes the real answer.
  node.script({answer({0x4F, 0x00, 0x20, 0x01, 0x07})});
  node.inject(0x580 + NODE, decoy);
  for (int i = 0; i < 200; ++i) node.inject(0x181, {0x00});
  EXPECT_EQ(text(pool.run(upload(&client, 0x2000, 1))), "[7]");
  EXPECT_EQ(node.requests().size(), 2u);
}

// Whatever reached the subscription before a transfer's first request was queued is no answer
// of that transfer: a stray frame of the node (a late answer to an attempt that gave up, a
// duplicate, another master's traffic) is passed over, whatever it holds, and the transfer
// gets the node's own answers.
TEST(SdoClient, FramesReceivedBeforeTheTransferAreNeverTakenAsItsAnswer) {
  Bytes kib(1024);
  for (std::size_t i = 0; i < kib.size(); ++i) kib[i] = static_cast<std::uint8_t>(i % 251);
  struct Case {
    const char* name;
    std::vector<Bytes> strays;
    std::chrono::milliseconds reader_lag{0};
  } cases[] = {
      // Taken, it would have been the whole result: wrong data reported as success.
      {"expedited answer of the same object", {{0x43, 0x00, 0x20, 0x00, 0x11, 0x22, 0x33, 0x44}}},
      // Taken, it would have announced 2000 bytes of a 1024-byte object: segment requests
      // without end.
      {"initiate answer announcing 2000 bytes", {{0x41, 0x00, 0x20, 0x00, 0xD0, 0x07, 0x00, 0x00}}},
      {"several, then a segment answer", {{0x43, 0x00, 0x20, 0x00, 1, 2, 3, 4},
                                          {0x41, 0x00, 0x20, 0x00, 0x04, 0x00, 0x00, 0x00},
                                          {0x00, 9, 9, 9, 9, 9, 9, 9}}},
      // Came before the transfer, but a reader behind the bus passes it on after it began.
      {"passed on late by the reader", {{0x43, 0x00, 0x20, 0x00, 0x11, 0x22, 0x33, 0x44}}, 10ms},
  };
  test::Pool pool;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeLink link;
    test::ScriptedNode node(link, pool.ex());
    node.set_object(0x2000, 0, kib);
    if (c.reader_lag > 0ms) node.reader_lag(c.reader_lag);
    auto client = client_of(link);
    for (const auto& f : c.strays) node.inject(0x580 + NODE, f);
    auto r = pool.run(upload(&client, 0x2000, 0));
    ASSERT_TRUE(r->ok()) << text(r);
    EXPECT_EQ(r->value(), kib);
    EXPECT_EQ(node.requests().size(), 1u + 147u);  // the initiate and 147 segments, no retry
  }
}

// A read whose answer came after it had failed leaves that answer in the subscription; the
// next read of the same object must get the node's current value, not the one before.
TEST(SdoClient, LateAnswerToAFailedReadIsNotTheNextReadsValue) {
  test::Pool pool;
  test::FakeLink link;
  test::ScriptedNode node(link, pool.ex());
  node.set_object(0x2000, 1, {0x22});
  // All three attempts of the first read go unanswered within their windows; the last one
  // is answered 100 ms late, long after the read failed.
  node.script({silent(), silent(), serve(100ms), serve()});
  auto client = timed_client_of(link);
  EXPECT_EQ(text(pool.run(upload(&client, 0x2000, 1))), "Timeout(Elapsed(()))");
  node.set_object(0x2000, 1, {0x33});
  std::this_thread::sleep_for(200ms);  // the late answer [34] now waits in the subscription
  ASSERT_EQ(node.broadcasts().size(), 1u);
  EXPECT_EQ(text(pool.run(upload(&client, 0x2000, 1))), "[51]");
  EXPECT_EQ(text(pool.run(upload(&client, 0x2000, 1))), "[51]");
  EXPECT_EQ(node.requests().size(), 5u);
}

// Within a transfer a late answer still counts: the answer to an attempt that gave up, if it
// comes while the retry waits, is the retry's answer (the two requests are the same).
TEST(SdoClient, LateAnswerToAnEarlierAttemptIsTakenByTheRetry) {
  test::Pool pool;
  test::FakeLink link;
  test::ScriptedNode node(link, pool.ex());
  node.set_object(0x2000, 1, {0x22});
  node.script({serve(30ms), silent()});
  auto client = timed_client_of(link);
  EXPECT_EQ(text(pool.run(upload(&client, 0x2000, 1))), "[34]");
  EXPECT_EQ(node.requests().size(), 2u);
}

// ---- time limits ----

// Each attempt's last wait runs out 20 ms after it began: at the window's end when nothing came,
// 20 ms after the last frame when one came inside the window (here another node's frame 5 ms
// after each request, read only when the window ends).
TEST(SdoClient, UnansweredNodeTimesOutAfterThreeAttempts) {
  struct Case {
    const char* name;
    Line line;
    std::chrono::milliseconds attempt;
  } cases[] = {
      {"silent", silent(), 20ms},
      {"a foreign frame inside each window", test::frames({{0x181, {0x00}, 5ms}}), 25ms},
  };
  test::Pool pool;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeLink link;
    test::ScriptedNode node(link, pool.ex());
    node.script({c.line});
    node.echo_requests(true);  // as the reader hears the writer's frames
    auto client = timed_client_of(link);
    auto t0 = clock::now();
    // On a strand, as the awaitable calls run it.
    auto r = asio::co_spawn(asio::make_strand(pool.ctx()), upload(&client, 0x2000, 1),
                            asio::use_future).get();
    auto took = clock::now() - t0;
    EXPECT_EQ(text(r), "Timeout(Elapsed(()))");
    EXPECT_GE(took, 3 * c.attempt);
    EXPECT_LT(took, 300ms);
    auto requests = node.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The node's clock sees each request some time after it was queued, on a loaded host
    // more than 10 ms for one and not for the next: a gap may look that much shorter. The
    // bound still tells a window from a request sent again at once; the total above holds
    // the windows' length.
    for (std::size_t i = 1; i < requests.size(); ++i) {
      EXPECT_GE(requests[i].at - requests[i - 1].at, c.attempt / 4);
      EXPECT_LT(requests[i].at - requests[i - 1].at, 100ms);
    }
  }
}

TEST(SdoClient, SteadyForeignTrafficEndsEachWindowWithRetryError) {
  test::Pool pool;
  // A flood that stalls for 20 ms on a loaded host ends a wait with Timeout instead; such a
  // run proves nothing and is repeated.
  for (int run = 0; run < 3; ++run) {
    test::FakeLink link;
    test::ScriptedNode node(link, pool.ex());
    node.script({silent()});
    node.flood(0x181, 1ms);
    auto client = timed_client_of(link);
    auto t0 = clock::now();
    auto r = pool.run(upload(&client, 0x2000, 1));
    auto took = clock::now() - t0;
    if (text(r) == "Timeout(Elapsed(()))" && run < 2) continue;
    EXPECT_EQ(text(r), "SdoRetryError(3)");
    // Each attempt ends at the first frame after its 20 ms window, at the latest with a wait
    // begun just inside it: no later than about 40 ms after queueing.
    EXPECT_GE(took, 60ms);
    EXPECT_LT(took, 300ms);
    auto requests = node.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (std::size_t i = 1; i < requests.size(); ++i) {
      EXPECT_GE(requests[i].at - requests[i - 1].at, 15ms);
      EXPECT_LT(requests[i].at - requests[i - 1].at, 100ms);
    }
    return;
  }
}

// The window closes 20 ms after queueing, but a wait begun inside it runs its own 20 ms: an
// answer 25 ms after the request ends the wait that a foreign frame at 10 ms began. Timers
// may run late on a loaded host, so a run whose frames missed their marks proves nothing and
// is repeated.
TEST(SdoClient, AnswerPastTheWindowEndsAWaitBegunInsideIt) {
  test::Pool pool;
  int conclusive = 0;
  for (int run = 0; run < 5 && conclusive < 2; ++run) {
    test::FakeLink link;
    test::ScriptedNode node(link, pool.ex());
    node.script({test::frames({{0x181, {0x00}, 10ms},
                               {ANSWER_COB, {0x4F, 0x00, 0x20, 0x01, 0x2A}, 25ms}}),
                 silent()});
    auto client = timed_client_of(link);
    auto r = pool.run(upload(&client, 0x2000, 1));
    auto requests = node.requests();
    auto sent = node.broadcasts();
    ASSERT_GE(requests.size(), 1u);
    ASSERT_EQ(sent.size(), 2u);
    const auto foreign = sent[0].at - requests[0].at;
    const auto late = sent[1].at - requests[0].at;
    if (foreign > 17ms || late - foreign > 17ms || late < 21ms) continue;
    ++conclusive;
    EXPECT_EQ(text(r), "[42]");
    EXPECT_EQ(requests.size(), 1u);
  }
  EXPECT_GE(conclusive, 1) << "timers too late on every run";
}

// The other side of the same rule: the window itself still closes 20 ms after queueing. A
// foreign frame 25 ms after the request, read while a wait begun inside the window runs on,
// ends the attempt; the node's answer 5 ms later comes too late for it and is taken by the
// retry (the same request). Runs whose frames missed their marks prove nothing, as above; a
// run on time must show the retry.
TEST(SdoClient, FrameAfterTheWindowEndsTheAttemptThoughAWaitBegunInsideItRunsOn) {
  test::Pool pool;
  int conclusive = 0;
  for (int run = 0; run < 5 && conclusive < 2; ++run) {
    test::FakeLink link;
    test::ScriptedNode node(link, pool.ex());
    node.set_object(0x2000, 1, {0x2A});
    node.script({test::frames({{0x181, {0x00}, 10ms},
                               {0x181, {0x00}, 25ms},
                               {ANSWER_COB, {0x4F, 0x00, 0x20, 0x01, 0x2A}, 30ms}}),
                 serve()});
    auto client = timed_client_of(link);
    auto r = pool.run(upload(&client, 0x2000, 1));
    EXPECT_EQ(text(r), "[42]");
    auto requests = node.requests();
    auto sent = node.broadcasts();
    ASSERT_GE(requests.size(), 1u);
    ASSERT_GE(sent.size(), 3u);
    const auto first = sent[0].at - requests[0].at;
    const auto second = sent[1].at - requests[0].at;
    if (first > 17ms || second - first > 17ms) continue;
    ++conclusive;
    EXPECT_GE(requests.size(), 2u);
  }
  EXPECT_GE(conclusive, 1) << "timers too late on every run";
}

// Under load the reader can fall behind the bus and pass frames on late. The node is judged
// by when its answer came: one in time is taken however late it is passed on, without a retry.
TEST(SdoClient, AnAnswerInTimeCountsHoweverLateTheReaderPassesItOn) {
  struct Case {
    const char* name;
    std::chrono::milliseconds lag;
  } cases[] = {
      {"past the window", 30ms},
      {"past the three attempts of a step", 100ms},
  };
  test::Pool pool;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeLink link;
    test::ScriptedNode node(link, pool.ex());
    node.set_object(0x2000, 1, {0x22});
    node.set_object(0x2002, 0, counting(20));
    node.echo_requests(true);  // held up with the rest, as the reader hears the writer's frames
    node.reader_lag(c.lag);
    auto client = timed_client_of(link);
    EXPECT_EQ(text(pool.run(upload(&client, 0x2000, 1))), "[34]");
    EXPECT_EQ(text(pool.run(upload(&client, 0x2002, 0))), debug_bytes(counting(20)));
    EXPECT_EQ(node.requests().size(), 1u + 1u + 3u);  // 20 bytes: the initiate and 3 segments
  }
}

// A node that does not answer still fails as with a reader that keeps up: the wait that runs
// out looks at what the reader holds, and gives up once that turns out to be later frames,
// as soon as the reader has passed them on.
TEST(SdoClient, UnansweredNodeBehindALaggingReaderStillFails) {
  // The bounds tell a wait that the reader wakes as soon as it has caught up from one that
  // only looks again now and then (100 ms): each attempt would take 100 ms more.
  struct Case {
    const char* name;
    bool flood;
    const char* error;
    std::chrono::milliseconds within;
  } cases[] = {
      {"silent, its own requests heard back", false, "Timeout(Elapsed(()))", 250ms},  // 3 x 30
      {"steady foreign traffic", true, "SdoRetryError(3)", 300ms},                    // 3 x 50
  };
  test::Pool pool;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A flood that stalls for 20 ms on a loaded host ends a wait with Timeout instead; such
    // a run proves nothing and is repeated.
    for (int run = 0; run < 3; ++run) {
      test::FakeLink link;
      test::ScriptedNode node(link, pool.ex());
      node.script({silent()});
      node.echo_requests(true);
      if (c.flood) node.flood(0x181, 1ms);
      node.reader_lag(30ms);
      auto client = timed_client_of(link);
      auto t0 = clock::now();
      auto r = pool.run(upload(&client, 0x2000, 1));
      auto took = clock::now() - t0;
      if (c.flood && text(r) == "Timeout(Elapsed(()))" && run < 2) continue;
      EXPECT_EQ(text(r), c.error);
      EXPECT_EQ(node.requests().size(), 3u);
      // Each attempt: its 20 ms window, and what the reader lags.
      EXPECT_GE(took, 3 * 30ms);
      EXPECT_LT(took, c.within);
      break;
    }
  }
}

TEST(SdoClient, FullQueueFailsEachAttemptAfterTwentyMilliseconds) {
  test::Pool pool;
  test::FakeLink link;
  for (int i = 0; i < 128; ++i) {
    TxPacket filler{0x181, {}};
    ASSERT_EQ(link.queue.first.try_send(filler), TxQueue::TryResult::Queued);
  }
  auto client = timed_client_of(link);

  auto t0 = clock::now();
  EXPECT_EQ(text(pool.run(upload(&client, 0x2000, 1))), "TxPackerTimeout");
  EXPECT_GE(clock::now() - t0, 60ms);
  EXPECT_LT(clock::now() - t0, 300ms);
  EXPECT_EQ(link.queue.second.size(), 128u);

  // Room once the first attempt has given up: a later one is queued and answered.
  auto pending = asio::co_spawn(pool.ctx(), upload(&client, 0x2000, 1), asio::use_future);
  std::this_thread::sleep_for(30ms);
  test::ScriptedNode node(link, pool.ex(), {NODE}, {answer({0x43, 0x00, 0x20, 0x01, 1, 2, 3, 4})});
  EXPECT_EQ(text(pending.get()), "[1, 2, 3, 4]");
  EXPECT_EQ(node.requests().size(), 1u);
  EXPECT_EQ(node.taken().size(), 129u);
}

TEST(SdoClient, WriterEndedFailsEveryAttemptAtOnce) {
  test::Pool pool;
  test::FakeLink link;
  auto client = client_of(link);
  link.queue.second = TxQueue::create(1).second;  // closes the old queue
  auto t0 = clock::now();
  EXPECT_EQ(text(pool.run(upload(&client, 0x2000, 1))), "TxPackerTimeout");
  EXPECT_LT(clock::now() - t0, 1s);  // waiting out the queueing limits would take 6 s
}

TEST(SdoClient, ReaderEndedSitsOutEachWindow) {
  test::Pool pool;
  test::FakeLink link;
  auto client = timed_client_of(link);
  link.broadcast = RxBroadcast::create_sender(1);  // closes every subscription of the old one
  auto t0 = clock::now();
  const std::clock_t cpu0 = std::clock();
  EXPECT_EQ(text(pool.run(upload(&client, 0x2000, 1))), "SdoRetryError(3)");
  const double cpu_ms = 1000.0 * double(std::clock() - cpu0) / CLOCKS_PER_SEC;
  EXPECT_GE(clock::now() - t0, 60ms);
  EXPECT_LT(clock::now() - t0, 300ms);
  // Each window is sat out, not spun through with closed reads: spinning burns the whole
  // 60 ms or more; sitting out takes under 10 here, with room for a loaded host.
  EXPECT_LT(cpu_ms, 45.0);
  auto sent = link.drain();
  ASSERT_EQ(sent.size(), 3u);
  for (auto& s : sent) EXPECT_EQ(s.packet.cob_id, 0x600 + NODE);
}

// ---- interrupt signal ----

extern "C" void ignore_signal(int) {}

using Attempt = std::optional<Result<proto::SdoResponse, CoError>>;

asio::awaitable<Attempt> attempt(SdoClient* client, proto::SdoRequest request) {
  co_return co_await client->send_and_wait(request);
}

TEST(SdoClientSignal, InterruptFailsOnlyTheAttemptItFalls) {
  // The engine's handler chains to the one before it; until it is installed, the default
  // action would end the test process.
  struct sigaction current {};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &current), 0);
  if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL) {
    struct sigaction a {};
    a.sa_handler = ignore_signal;
    sigemptyset(&a.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &a, nullptr), 0);
  }

  test::Pool pool;
  test::FakeLink link;
  test::ScriptedNode node(link, pool.ex());
  node.set_object(0x2000, 1, {9});
  auto client = client_of(link);

  // Raised while the client waits for the answer to the n-th request from now.
  auto raise_during = [&node](std::size_t n) {
    return std::thread([&node, n, base = node.requests().size()] {
      if (!node.wait_requests(base + n)) return;
      std::this_thread::sleep_for(20ms);
      std::raise(SIGINT);
    });
  };
  const Bytes undecodable{0xA0, 0x00, 0x20, 0x01, 0x00, 0x00, 0x00, 0x00};

  // One attempt: the signal ends it, long before its time limit.
  node.script({silent()});
  auto raiser = raise_during(1);
  auto t0 = clock::now();
  auto one = pool.run(attempt(&client, {proto::Flags::S_2, proto::InitiateUpload{0x2000, 1, {}}}));
  raiser.join();
  ASSERT_FALSE(one->ok());
  EXPECT_EQ(one->error().debug(), "TxPackerTimeout");
  EXPECT_LT(clock::now() - t0, 1s);

  // First attempt of a step interrupted, the second answered.
  node.script({silent(), serve()});
  raiser = raise_during(1);
  EXPECT_EQ(text(pool.run(upload(&client, 0x2000, 1))), "[9]");
  raiser.join();
  EXPECT_EQ(node.requests().size(), 3u);

  // The step fails with its last attempt's error: Codec twice, then the signal.
  node.script({answer(undecodable), answer(undecodable), silent()});
  raiser = raise_during(3);
  EXPECT_EQ(text(pool.run(upload(&client, 0x2000, 1))), "TxPackerTimeout");
  raiser.join();
  EXPECT_EQ(node.requests().size(), 6u);
}

// ---- the node map, the lock and cancellation ----

struct LockOrder {
  std::mutex mutex;
  std::vector<std::uint16_t> indices;
};

asio::awaitable<Upload> locked_upload(SdoClientHandle client, std::uint16_t index,
                                      LockOrder* order) {
  auto guard = co_await client->lock();
  if (order) {
    std::lock_guard lock(order->mutex);
    order->indices.push_back(index);
  }
  co_return co_await guard->upload(index, 1);
}

// "40:2001" for an initiate, the command byte alone for a segment request.
std::string request_trace(const std::vector<test::Logged>& requests) {
  std::string out;
  char buf[16];
  for (const auto& r : requests) {
    if (!out.empty()) out += ' ';
    if (r.data[0] == 0x40) {
      std::snprintf(buf, sizeof buf, "40:%04X", r.data[1] | r.data[2] << 8);
    } else {
      std::snprintf(buf, sizeof buf, "%02X", r.data[0]);
    }
    out += buf;
  }
  return out;
}

TEST(SdoClients, CreateAllClientsMakesNodes2To127) {
  test::FakeLink link;
  create_all_clients(link.interface);
  std::vector<unsigned> keys;
  for (const auto& [id, handle] : link.interface.sdo_clients()) {
    keys.push_back(id);
    auto guard = handle->try_lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ((*guard)->node_id(), id);
  }
  std::vector<unsigned> want(126);
  std::iota(want.begin(), want.end(), 2u);
  EXPECT_EQ(keys, want);
  for (std::uint8_t id : {0, 1, 128, 255}) EXPECT_FALSE(link.interface.sdo_client(id));
  auto copy = link.interface.clone();
  EXPECT_EQ(copy.sdo_client(2), link.interface.sdo_client(2));

  // Each client addresses its own node and takes that node's answers.
  test::Pool pool;
  test::ScriptedNode node(link, pool.ex(), {2, 127});
  node.set_object(0x2000, 1, {0x12});
  for (std::uint8_t id : {127, 2}) {
    EXPECT_EQ(text(pool.run(locked_upload(link.interface.sdo_client(id), 0x2000, nullptr))), "[18]");
  }
  // An attempt that a loaded host stalls past its 20 ms sends the same request again: what
  // counts is whom each upload addressed, in order.
  std::vector<unsigned> addressed;
  for (const auto& r : node.requests()) {
    if (addressed.empty() || addressed.back() != r.cob_id) addressed.push_back(r.cob_id);
  }
  EXPECT_EQ(addressed, (std::vector<unsigned>{0x67F, 0x602}));
}

TEST(SdoClients, TransfersToOneNodeRunOneAfterTheOtherInLockOrder) {
  test::Pool pool;
  test::FakeLink link;
  create_all_clients(link.interface);
  test::ScriptedNode node(link, pool.ex(), {127});
  node.set_object(0x2001, 1, counting(10));
  node.set_object(0x2002, 1, Bytes(10, 0x22));
  node.set_object(0x2003, 1, Bytes(10, 0x33));
  auto handle = link.interface.sdo_client(127);

  LockOrder order;
  auto held = handle->try_lock();
  ASSERT_TRUE(held);
  std::vector<std::future<Upload>> transfers;
  for (std::uint16_t index : {0x2001, 0x2002, 0x2003}) {
    transfers.push_back(asio::co_spawn(pool.ctx(), locked_upload(handle, index, &order), asio::use_future));
    std::this_thread::sleep_for(10ms);  // each asks for the lock before the next one
  }
  EXPECT_TRUE(node.requests().empty());
  held.reset();
  EXPECT_EQ(text(transfers[0].get()), "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]");
  EXPECT_EQ(text(transfers[1].get()), "[34, 34, 34, 34, 34, 34, 34, 34, 34, 34]");
  EXPECT_EQ(text(transfers[2].get()), "[51, 51, 51, 51, 51, 51, 51, 51, 51, 51]");
  EXPECT_EQ(order.indices, (std::vector<std::uint16_t>{0x2001, 0x2002, 0x2003}));
  auto requests = node.requests();
  expect_addressed(requests, 127);
  EXPECT_EQ(request_trace(requests), "40:2001 60 70 40:2002 60 70 40:2003 60 70");
}

TEST(SdoClients, TransfersToTwoNodesOverlap) {
  test::Pool pool;
  test::FakeLink link;
  test::ScriptedNode node(link, pool.ex(), {2, 127});
  node.script({serve(20ms)});  // 3 exchanges of 20 ms each per transfer
  node.set_object(0x2000, 1, counting(10));
  auto two = std::make_shared<rt::Mutex<SdoClient>>(PATIENT, link.interface.clone(), SDO_ATTEMPTS, 2);
  auto last = std::make_shared<rt::Mutex<SdoClient>>(PATIENT, link.interface.clone(), SDO_ATTEMPTS, 127);
  auto a = asio::co_spawn(pool.ctx(), locked_upload(two, 0x2000, nullptr), asio::use_future);
  auto b = asio::co_spawn(pool.ctx(), locked_upload(last, 0x2000, nullptr), asio::use_future);
  EXPECT_EQ(text(a.get()), "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]");
  EXPECT_EQ(text(b.get()), "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]");
  std::vector<test::Logged> to2, to127;
  for (auto& r : node.requests()) (r.cob_id == 0x602 ? to2 : to127).push_back(r);
  ASSERT_EQ(to2.size(), 3u);
  ASSERT_EQ(to127.size(), 3u);
  expect_addressed(to127, 127);
  EXPECT_LT(to2.front().at, to127.back().at);
  EXPECT_LT(to127.front().at, to2.back().at);
}

TEST(SdoClients, CancelledTransferStopsReleasesTheLockAndLeavesItsAnswer) {
  test::Pool pool;
  test::FakeLink link;
  test::ScriptedNode node(link, pool.ex());
  node.set_object(0x2002, 1, {0x02});
  // The first request is answered 300 ms late, the second not at all: the next transfer of
  // the same object can only succeed on the late answer to the first.
  node.script({answer({0x43, 0x00, 0x20, 0x01, 0xAA, 0xBB, 0xCC, 0xDD}, 300ms), silent(), serve()});
  auto handle = std::make_shared<rt::Mutex<SdoClient>>(PATIENT, link.interface.clone(), SDO_ATTEMPTS, NODE);

  auto strand = asio::make_strand(pool.ctx());
  asio::cancellation_signal cancel;
  auto dropped = asio::co_spawn(strand, locked_upload(handle, 0x2000, nullptr),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_TRUE(node.wait_requests(1));
  auto next = asio::co_spawn(pool.ctx(), locked_upload(handle, 0x2000, nullptr), asio::use_future);
  std::this_thread::sleep_for(10ms);  // waiting for the lock
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_THROW(dropped.get(), std::system_error);

  EXPECT_EQ(text(next.get()), "[170, 187, 204, 221]");
  EXPECT_EQ(text(pool.run(locked_upload(handle, 0x2002, nullptr))), "[2]");
  EXPECT_EQ(request_trace(node.requests()), "40:2000 40:2000 40:2002");
}

TEST(SdoClients, TransferCancelledWhileQueueingSendsNothing) {
  test::Pool pool;
  test::FakeLink link;
  for (int i = 0; i < 128; ++i) {
    TxPacket filler{0x181, {}};
    ASSERT_EQ(link.queue.first.try_send(filler), TxQueue::TryResult::Queued);
  }
  auto handle = std::make_shared<rt::Mutex<SdoClient>>(PATIENT, link.interface.clone(), SDO_ATTEMPTS, NODE);
  auto strand = asio::make_strand(pool.ctx());
  asio::cancellation_signal cancel;
  auto dropped = asio::co_spawn(strand, locked_upload(handle, 0x2000, nullptr),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  std::this_thread::sleep_for(20ms);
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_THROW(dropped.get(), std::system_error);
  EXPECT_TRUE(handle->try_lock());

  test::ScriptedNode node(link, pool.ex());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(node.taken().size(), 128u);
  EXPECT_TRUE(node.requests().empty());
}

}  // namespace
}  // namespace vor
