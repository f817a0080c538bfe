/*
 * Tests the netlink module in four layers: request encoders checked against hand-written byte
 * tables, reply parsers fed messages built by small helpers, debug rendering of states and errors,
 * and live rtnetlink calls against the host kernel on loopback. The helpers compose from the
 * inside out: attr pads one attribute to 4 bytes, nest adds NLA_F_NESTED, message prepends a
 * 16-byte nlmsghdr, link_reply inserts an ifinfomsg for index 7, and can_reply places
 * IFLA_INFO_DATA under IFLA_LINKINFO with kind "can". The kernel tests need no CAN device; they
 * expect no value for lo, and ENODEV or EPERM for a missing index.
 */
#include "netlink.hpp"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "debug.hpp"

namespace vor::netlink {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The byte tables below are written for a little-endian host (netlink is native order).
constexpr bool LITTLE = std::endian::native == std::endian::little;

// ---- requests ----

TEST(NetlinkEncode, RequestsMatchTheirBytes) {
  // The tables spell multi-byte fields low byte first, so on a big-endian host every case would
  // fail for byte order alone.
  if (!LITTLE) GTEST_SKIP() << "byte tables are little-endian";
  struct Case {
    const char* what;
    Bytes got;
    Bytes want;
  };
  const Case cases[] = {
      {"get link, index 3", encode_get_link(3),
       {
           40, 0, 0, 0,  18, 0,  1, 0,  0, 0, 0, 0,  0, 0, 0, 0,  // nlmsghdr: RTM_GETLINK, REQUEST
           0, 0,  0, 0,  3, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,    // ifinfomsg: flags 0, change 0
           8, 0,  29, 0,  1, 0, 0, 0,                             // IFLA_EXT_MASK RTEXT_FILTER_VF
       }},
      {"get link, index 0x01020304", encode_get_link(0x01020304),
       {
           40, 0, 0, 0,  18, 0,  1, 0,  0, 0, 0, 0,  0, 0, 0, 0,
           0, 0,  0, 0,  4, 3, 2, 1,  0, 0, 0, 0,  0, 0, 0, 0,
           8, 0,  29, 0,  1, 0, 0, 0,
       }},
      {"link down, index 3", encode_link_down(3),
       {
           32, 0, 0, 0,  16, 0,  5, 0,  0, 0, 0, 0,  0, 0, 0, 0,  // RTM_NEWLINK, REQUEST|ACK
           0, 0,  0, 0,  3, 0, 0, 0,  0, 0, 0, 0,  1, 0, 0, 0,    // flags 0, change IFF_UP
       }},
      {"link up, index 3", encode_link_up(3),
       {
           32, 0, 0, 0,  16, 0,  5, 0,  0, 0, 0, 0,  0, 0, 0, 0,
           0, 0,  0, 0,  3, 0, 0, 0,  1, 0, 0, 0,  1, 0, 0, 0,    // flags IFF_UP, change IFF_UP
       }},
      {"bit timing 500000, index 3", encode_bittiming(3, 500000),
       {
           84, 0, 0, 0,  16, 0,  5, 0,  0, 0, 0, 0,  0, 0, 0, 0,
           0, 0,  0, 0,  3, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,    // flags 0, change 0
           52, 0,  18, 0,                                         // IFLA_LINKINFO, plain
           8, 0,  1, 0,  'c', 'a', 'n', 0,                        //   IFLA_INFO_KIND "can"
           40, 0,  2, 0,                                          //   IFLA_INFO_DATA, plain
           36, 0,  1, 0,                                          //     IFLA_CAN_BITTIMING
           0x20, 0xa1, 0x07, 0,                                   //       bitrate 500000
           0x6b, 0x03, 0, 0,                                      //       sample_point 875
           0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,                  //       tq, prop_seg, phase_seg1
           0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,                  //       phase_seg2, sjw, brp
       }},
      {"bit timing 0xffffffff, index 1", encode_bittiming(1, 0xffffffffu),
       {
           84, 0, 0, 0,  16, 0,  5, 0,  0, 0, 0, 0,  0, 0, 0, 0,
           0, 0,  0, 0,  1, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,
           52, 0,  18, 0,
           8, 0,  1, 0,  'c', 'a', 'n', 0,
           40, 0,  2, 0,
           36, 0,  1, 0,
           0xff, 0xff, 0xff, 0xff,
           0x6b, 0x03, 0, 0,
           0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,
           0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,
       }},
  };
  for (const Case& c : cases) {
    // Compares the two renderings as strings and reports the case name on a mismatch.
    EXPECT_EQ(debug_bytes(c.got), debug_bytes(c.want)) << c.what;
  }
}

// ---- replies ----

// Little builders for replies; they lay out what the kernel sends, in native order.
void put_u16(Bytes& out, std::uint16_t v) {
  // memcpy keeps the host's byte order, which is the order netlink uses, so these builders need no
  // endian switch.
  std::uint8_t b[2];
  std::memcpy(b, &v, 2);
  out.insert(out.end(), b, b + 2);
}
void put_u32(Bytes& out, std::uint32_t v) {
  std::uint8_t b[4];
  std::memcpy(b, &v, 4);
  out.insert(out.end(), b, b + 4);
}
// A standalone 4-byte payload, for use as an attribute body or as a piece passed to cat.
Bytes u32(std::uint32_t v) {
  Bytes b;
  put_u32(b, v);
  return b;
}

// An attribute: header, payload, zero padding to 4.
Bytes attr(std::uint16_t type, const Bytes& payload) {
  Bytes out;
  // The length field counts the 4-byte header and the payload but not the padding: text("x") is 2
  // bytes, giving length 6 and then 2 zero bytes, 8 bytes in all.
  put_u16(out, static_cast<std::uint16_t>(4 + payload.size()));
  put_u16(out, type);
  out.insert(out.end(), payload.begin(), payload.end());
  while (out.size() % 4) out.push_back(0);
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  // Plain concatenation with no padding between parts; any attribute built by attr is already a
  // multiple of 4.
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Nests as the kernel writes them, with NLA_F_NESTED.
Bytes nest(std::uint16_t type, std::initializer_list<Bytes> children) {
  // The "plain nests" parse case builds the same nesting with attr instead, so both flagged and
  // unflagged nests are covered.
  return attr(static_cast<std::uint16_t>(type | NLA_F_NESTED), cat(children));
}

Bytes message(std::uint16_t type, const Bytes& payload) {
  Bytes out;
  // The header fields in order: nlmsg_len (header plus payload, e.g. 16 + 20 = 36 for
  // error_reply), type, flags 0, sequence 0, port id 1234. The payload is not padded.
  put_u32(out, static_cast<std::uint32_t>(16 + payload.size()));
  put_u16(out, type);
  put_u16(out, 0);
  put_u32(out, 0);
  put_u32(out, 1234);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// RTM_NEWLINK for index 7 with the given attributes after the ifinfomsg.
Bytes link_reply(std::initializer_list<Bytes> attrs) {
  Bytes ifi = {0, 0, 0x18, 0x01, 7, 0, 0, 0, 0x41, 0, 1, 0, 0, 0, 0, 0};  // ARPHRD_CAN, UP|RUNNING
  // Type 16 is the nlmsg_type that parse_ack reports as NoAck when it is handed a link reply.
  return message(16, cat({ifi, cat(attrs)}));
}

// NLMSG_ERROR carrying `error` and the request's header.
Bytes error_reply(std::int32_t error) {
  Bytes payload;
  // The error is stored as its two's complement bit pattern, so -19 goes out as a negative errno
  // in the form the parsers decode.
  put_u32(payload, static_cast<std::uint32_t>(error));
  // A zeroed copy of a request header follows the error field, so the payload is 20 bytes.
  Bytes request_header(16, 0);
  payload.insert(payload.end(), request_header.begin(), request_header.end());
  return message(2, payload);
}

// Includes the terminating NUL: "can" is 4 bytes and needs no padding, while "lo" is 3 and gets
// one pad byte.
Bytes text(const char* s) { return Bytes(s, s + std::strlen(s) + 1); }

// Attribute type numbers. The first group lives in the link message or IFLA_LINKINFO; the CAN
// group lives inside IFLA_INFO_DATA.
constexpr std::uint16_t IFNAME = 3, LINKINFO = 18, INFO_KIND = 1, INFO_DATA = 2;
constexpr std::uint16_t CAN_BITTIMING = 1, CAN_CLOCK = 3, CAN_STATE = 4;

Bytes bittiming(std::uint32_t bitrate) {
  // Eight u32 fields, 32 bytes, with the bitrate first. The "bit timing of only its bitrate" case
  // shows a 4-byte payload is already enough for parse_bitrate.
  return cat({u32(bitrate), u32(875), u32(50), u32(17), u32(17), u32(5), u32(1), u32(4)});
}

std::string render(const BitrateResult& r) {
  // Formats BitrateResult in the same Err/Ok(None)/Ok(Some(...)) style that debug_string gives
  // StateResult, so both columns of a case read alike.
  if (!r.ok()) return "Err(" + debug_string(r.error()) + ")";
  if (!r.value()) return "Ok(None)";
  return "Ok(Some(" + std::to_string(*r.value()) + "))";
}

// A CAN link reply whose IFLA_LINKINFO -> IFLA_INFO_DATA holds `data`.
Bytes can_reply(std::initializer_list<Bytes> data) {
  return link_reply({nest(LINKINFO, {attr(INFO_KIND, text("can")), nest(INFO_DATA, data)})});
}

TEST(NetlinkParse, LinkRepliesGiveBitrateAndState) {
  struct Case {
    const char* what;
    Bytes reply;
    const char* bitrate;
    const char* state;
  };
  // Both parsers give the same error for a bad envelope, so one expected string can serve both
  // columns.
  const char* enodev = R"(Err(Os { code: 19, message: "No such device" }))";
  const char* success = R"(Err(Os { code: 0, message: "Success" }))";
  // Every reply is given to both parsers. Each reported len includes the 4-byte attribute header,
  // so a 2-byte state gives 6, an empty one 4, and 3 bytes of bit timing 7. An envelope fault or a
  // bad LINKINFO nest breaks both columns, while a fault inside one CAN attribute shows only in
  // the parser that reads it.
  const Case cases[] = {
      {"no IFLA_LINKINFO (like lo)",
       link_reply({attr(IFNAME, text("lo")), attr(4, u32(65536))}), "Ok(None)", "Ok(None)"},
      {"IFLA_LINKINFO without IFLA_INFO_DATA (like vcan)",
       link_reply({attr(IFNAME, text("vcan0")), nest(LINKINFO, {attr(INFO_KIND, text("vcan"))})}),
       "Ok(None)", "Ok(None)"},
      {"IFLA_INFO_DATA without bit timing or state", can_reply({attr(CAN_CLOCK, u32(8000000))}),
       "Ok(None)", "Ok(None)"},
      {"full CAN link at 500000, bus-off",
       link_reply({attr(IFNAME, text("can0")),
                   nest(LINKINFO, {attr(INFO_KIND, text("can")),
                                   nest(INFO_DATA, {attr(CAN_BITTIMING, bittiming(500000)),
                                                    attr(CAN_CLOCK, u32(8000000)),
                                                    attr(CAN_STATE, u32(3))})})}),
       "Ok(Some(500000))", "Ok(Some(BusOff))"},
      {"state before bit timing, plain nests",
       link_reply({attr(LINKINFO,
                        cat({attr(INFO_KIND, text("can")),
                             attr(INFO_DATA, cat({attr(CAN_STATE, u32(0)),
                                                  attr(CAN_BITTIMING, bittiming(250000))}))}))}),
       "Ok(Some(250000))", "Ok(Some(ErrorActive))"},
      {"sleeping", can_reply({attr(CAN_STATE, u32(5))}), "Ok(None)", "Ok(Some(Sleeping))"},
      {"unknown state value", can_reply({attr(CAN_STATE, u32(6))}), "Ok(None)", "Ok(None)"},
      {"bit timing of only its bitrate", can_reply({attr(CAN_BITTIMING, u32(125000))}),
       "Ok(Some(125000))", "Ok(None)"},
      {"short state", can_reply({attr(CAN_STATE, {3, 0})}), "Ok(None)",
       "Err(ShortAttribute { nla_type: 4, len: 6 })"},
      {"empty state", can_reply({attr(CAN_STATE, {})}), "Ok(None)",
       "Err(ShortAttribute { nla_type: 4, len: 4 })"},
      {"short bit timing", can_reply({attr(CAN_BITTIMING, {1, 2, 3})}),
       "Err(ShortAttribute { nla_type: 1, len: 7 })", "Ok(None)"},
      // IFLA_INFO_DATA claims 12 bytes inside a nest that holds only 8 of it.
      {"nested attribute overrunning its nest",
       link_reply({attr(LINKINFO, cat({Bytes{12, 0, INFO_DATA, 0}, u32(0)}))}),
       "Err(ShortAttribute { nla_type: 2, len: 8 })",
       "Err(ShortAttribute { nla_type: 2, len: 8 })"},
      {"attribute header with a length below its own size",
       link_reply({attr(IFNAME, text("x")), Bytes{2, 0, LINKINFO, 0}}),
       "Err(ShortAttribute { nla_type: 18, len: 2 })",
       "Err(ShortAttribute { nla_type: 18, len: 2 })"},
      {"NLMSG_ERROR ENODEV", error_reply(-19), enodev, enodev},
      {"NLMSG_ERROR 0", error_reply(0), success, success},
      {"NLMSG_ERROR without its error field", message(2, {0xed, 0xff}),
       "Err(ShortReply { len: 18 })", "Err(ShortReply { len: 18 })"},
      {"no ifinfomsg", message(16, {0, 0, 0, 0}),
       "Err(ShortReply { len: 20 })", "Err(ShortReply { len: 20 })"},
      {"shorter than nlmsghdr", Bytes(10, 0),
       "Err(ShortReply { len: 10 })", "Err(ShortReply { len: 10 })"},
      {"empty", Bytes{}, "Err(ShortReply { len: 0 })", "Err(ShortReply { len: 0 })"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(parse_bitrate(c.reply)), c.bitrate) << c.what;
    // parse_state already yields a debug-renderable result, so it needs no render helper.
    EXPECT_EQ(debug_string(parse_state(c.reply)), c.state) << c.what;
  }

  // nlmsg_len beyond the bytes received.
  Bytes cut = can_reply({attr(CAN_STATE, u32(1))});
  // nlmsg_len still claims the full size; the expected len is the number of bytes actually
  // present.
  cut.resize(cut.size() - 4);
  EXPECT_EQ(debug_string(parse_state(cut)),
            "Err(ShortReply { len: " + std::to_string(cut.size()) + " })");
}

TEST(NetlinkParse, AcknowledgementReplies) {
  struct Case {
    const char* what;
    Bytes reply;
    const char* want;  // "" for success
  };
  const Case cases[] = {
      {"acknowledgement", error_reply(0), ""},
      {"EPERM", error_reply(-1), R"(Os { code: 1, message: "Operation not permitted" })"},
      {"EOPNOTSUPP", error_reply(-95), R"(Os { code: 95, message: "Operation not supported" })"},
      {"positive error", error_reply(22), R"(Os { code: 22, message: "Invalid argument" })"},
      {"a link message instead", link_reply({attr(IFNAME, text("can0"))}),
       "NoAck { nlmsg_type: 16 }"},
      {"NLMSG_DONE", message(3, u32(0)), "NoAck { nlmsg_type: 3 }"},
      {"error field cut off", message(2, {0, 0}), "ShortReply { len: 18 }"},
      {"shorter than nlmsghdr", Bytes(15, 0), "ShortReply { len: 15 }"},
  };
  for (const Case& c : cases) {
    auto r = parse_ack(c.reply);
    // An empty string stands for success, which keeps every case comparable as a string.
    EXPECT_EQ(r.ok() ? std::string() : debug_string(r.error()), c.want) << c.what;
  }
  // Only the first message counts: an acknowledgement followed by more bytes is still one.
  Bytes two = cat({error_reply(0), error_reply(-1)});
  // The trailing -1 error is ignored; a parser that scanned every message would fail this.
  EXPECT_TRUE(parse_ack(two).ok());
  // A failed ack must survive INT_MIN without overflow.
  auto r = parse_ack(error_reply(INT32_MIN));
  ASSERT_FALSE(r.ok());
  // std::get throws if the error is not an Os, and the test fails on the exception.
  EXPECT_EQ(std::get<Os>(r.error().what).code, INT32_MAX);
}

TEST(NetlinkRender, StatesAndErrors) {
  // Values 0 through 5 each name a state; anything above, up to the maximum u32, gives no value
  // rather than an error.
  const std::pair<std::uint32_t, const char*> states[] = {
      {0, "Ok(Some(ErrorActive))"}, {1, "Ok(Some(ErrorWarning))"}, {2, "Ok(Some(ErrorPassive))"},
      {3, "Ok(Some(BusOff))"},      {4, "Ok(Some(Stopped))"},      {5, "Ok(Some(Sleeping))"},
      {6, "Ok(None)"},              {0xffffffffu, "Ok(None)"},
  };
  for (auto [value, want] : states) {
    // The wrap in StateResult renders the value in the same Ok(...) form that parse_state returns.
    EXPECT_EQ(debug_string(StateResult(can_state_from(value))), want) << value;
  }
  EXPECT_EQ(debug_string(StateResult(Err(Error{NoAck{16}}))), "Err(NoAck { nlmsg_type: 16 })");
  // Os renders its code together with the system's message text for that errno.
  EXPECT_EQ(debug_string(Error{Os{98}}), R"(Os { code: 98, message: "Address already in use" })");
  EXPECT_EQ(debug_string(Error{ShortReply{3}}), "ShortReply { len: 3 }");
  EXPECT_EQ(debug_string(Error{ShortAttribute{4, 6}}), "ShortAttribute { nla_type: 4, len: 6 }");
}

// ---- against the host kernel (rtnetlink, no CAN) ----

TEST(NetlinkLookup, NamesAndFailures) {
  auto lo = lookup("lo");
  ASSERT_TRUE(lo.ok()) << lo.error().message();
  // Interface indices start at 1, so a found loopback must be positive.
  EXPECT_GT(lo.value(), 0);

  // A NUL byte must not let the C call look up the prefix "lo".
  using namespace std::string_literals;
  // The s literals keep their embedded NUL bytes and their full length, which a plain C string
  // would cut at the NUL.
  for (const std::string& name : {"lo\0"s, "lo\0x"s, "\0"s}) {
    auto r = lookup(name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().value(), EINVAL);
  }

  auto missing = lookup("vornosuch0");
  ASSERT_FALSE(missing.ok());
  // A well-formed name that no interface has fails with ENODEV, not EINVAL.
  EXPECT_EQ(missing.error().value(), ENODEV);
}

TEST(NetlinkKernel, QueriesOnLoopbackHaveNoValue) {
  auto lo = lookup("lo");
  ASSERT_TRUE(lo.ok());
  // Loopback has no IFLA_LINKINFO, so both queries succeed with no value.
  auto bitrate = query_bitrate(lo.value());
  EXPECT_EQ(render(bitrate), "Ok(None)");
  EXPECT_EQ(debug_string(query_state(lo.value())), "Ok(None)");
}

TEST(NetlinkKernel, MissingIndexFailsWithTheKernelsError) {
  constexpr int NO_SUCH_INDEX = 0x7ffffff0;
  const std::string enodev = R"(Os { code: 19, message: "No such device" })";
  EXPECT_EQ(debug_string(query_state(NO_SUCH_INDEX)), "Err(" + enodev + ")");
  EXPECT_EQ(render(query_bitrate(NO_SUCH_INDEX)), "Err(" + enodev + ")");

  // Changes need CAP_NET_ADMIN; without it the kernel answers EPERM before looking the index up.
  const std::string eperm = R"(Os { code: 1, message: "Operation not permitted" })";
  // Which error comes back depends on the privileges the tests run with, so either is accepted.
  for (auto r : {set_link_down(NO_SUCH_INDEX), set_link_up(NO_SUCH_INDEX),
                 set_bittiming(NO_SUCH_INDEX, 250000)}) {
    ASSERT_FALSE(r.ok());
    const std::string got = debug_string(r.error());
    // Printing the actual string on failure shows which other error arrived.
    EXPECT_TRUE(got == enodev || got == eperm) << got;
  }
}

// The kernel's first autobind choice for a port id is the pid, and the pid is what a socket
// bound "to the process" takes. Hold that port and the requests must still work.
TEST(NetlinkKernel, RequestsWorkWhileThePidPortIsTaken) {
  // This socket is bound to the port id equal to the pid before any request, so the module's own
  // sockets cannot take it and still have to get their replies.
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  ASSERT_GE(fd, 0);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = static_cast<std::uint32_t>(::getpid());
  // A failed bind prints errno's text; without the bind the test would prove nothing.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);

  auto lo = lookup("lo");
  ASSERT_TRUE(lo.ok());
  EXPECT_EQ(debug_string(query_state(lo.value())), "Ok(None)");
  EXPECT_EQ(render(query_bitrate(lo.value())), "Ok(None)");
  ::close(fd);
}

TEST(NetlinkKernel, ConcurrentQueriesFromOneProcess) {
  auto lo = lookup("lo");
  ASSERT_TRUE(lo.ok());
  // Four threads of 200 rounds each; the spin on ready keeps all of them from starting until every
  // thread is running, so their requests overlap.
  constexpr int THREADS = 4, ROUNDS = 200;
  std::atomic<int> ready{0};
  std::vector<std::string> first_failure(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < THREADS) {
      }
      // Each thread writes only its own slot, stopping at its first unexpected result so the one
      // recorded is the earliest.
      for (int i = 0; i < ROUNDS && first_failure[t].empty(); ++i) {
        std::string got = debug_string(query_state(lo.value()));
        if (got != "Ok(None)") first_failure[t] = got;
      }
    });
  }
  for (auto& th : threads) th.join();
  // An empty slot means all 200 rounds of that thread gave no value, as for a single query.
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(first_failure[t], "") << "thread " << t;
}

}  // namespace
}  // namespace vor::netlink
