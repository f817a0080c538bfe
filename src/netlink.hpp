#pragma once
// Link control over rtnetlink (NETLINK_ROUTE) for the interface watchdog: interface lookup,
// bitrate and CAN state queries, bring down, bring up and bit timing changes.
//
// Each request is a blocking call on a NETLINK_ROUTE socket of its own: open, send one
// message, read one reply, close. The encoders and reply parsers are pure, so the exact bytes
// can be checked without a kernel.
//
// Shared objects: safe to call from any thread (free functions; no shared state, every request
// has its own socket).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "result.hpp"

namespace vor::netlink {

// errno of a socket call, or the error an NLMSG_ERROR reply carried (as a positive errno).
struct Os {
  int code;
  friend bool operator==(const Os&, const Os&) = default;
};
// A change request answered by something other than NLMSG_ERROR.
struct NoAck {
  std::uint16_t nlmsg_type;
  friend bool operator==(const NoAck&, const NoAck&) = default;
};
// A reply too short for its own headers; len is the byte count there was.
struct ShortReply {
  std::size_t len;
  friend bool operator==(const ShortReply&, const ShortReply&) = default;
};
// An attribute too short to decode; len is its usable length, header included.
struct ShortAttribute {
  std::uint16_t nla_type;
  std::size_t len;
  friend bool operator==(const ShortAttribute&, const ShortAttribute&) = default;
};

// Why a request failed. Shared objects: unsafe (an ordinary value).
struct Error {
  std::variant<Os, NoAck, ShortReply, ShortAttribute> what;
  friend bool operator==(const Error&, const Error&) = default;
};

// "Os { code: 19, message: \"No such device\" }", "NoAck { nlmsg_type: 16 }",
// "ShortReply { len: 10 }", "ShortAttribute { nla_type: 4, len: 6 }".
std::string debug_string(const Error& error);

// The Linux can_state values.
enum class CanState : std::uint32_t {
  ErrorActive = 0,
  ErrorWarning = 1,
  ErrorPassive = 2,
  BusOff = 3,
  Stopped = 4,
  Sleeping = 5,
};

// A value outside the six known states is no state.
std::optional<CanState> can_state_from(std::uint32_t value);
// "ErrorActive", ..., "Sleeping".
std::string_view name(CanState state);

using StateResult = Result<std::optional<CanState>, Error>;
using BitrateResult = Result<std::optional<std::uint32_t>, Error>;

// "Ok(Some(BusOff))", "Ok(None)", "Err(<debug_string of the error>)".
std::string debug_string(const StateResult& result);

// Interface name to index with if_nametoindex. A name holding a NUL byte fails with EINVAL
// without a lookup (the C call would silently look up a prefix of it).
Result<int, std::error_code> lookup(const std::string& name);

// Kernel operations, each one request and one reply on its own socket. Blocking, no time limit.
BitrateResult query_bitrate(int index);
StateResult query_state(int index);
Result<void, Error> set_link_down(int index);
Result<void, Error> set_link_up(int index);
// Bit timing with the given bitrate, sample point 87.5 % and every other field 0, so the
// driver computes the segments itself.
Result<void, Error> set_bittiming(int index, std::uint32_t bitrate);

// Request encoders: the complete message, nlmsg_seq and nlmsg_pid 0.
// RTM_GETLINK with IFLA_EXT_MASK RTEXT_FILTER_VF; both queries send it. 40 bytes.
std::vector<std::uint8_t> encode_get_link(int index);
// RTM_NEWLINK clearing or setting IFF_UP, acknowledged. 32 bytes.
std::vector<std::uint8_t> encode_link_down(int index);
std::vector<std::uint8_t> encode_link_up(int index);
// RTM_NEWLINK with IFLA_LINKINFO { IFLA_INFO_KIND "can", IFLA_INFO_DATA { IFLA_CAN_BITTIMING } },
// nests without NLA_F_NESTED, acknowledged. 84 bytes.
std::vector<std::uint8_t> encode_bittiming(int index, std::uint32_t bitrate);

// Reply parsers. The reply must start on a 4-byte boundary (libmnl reads headers in place);
// only its first message counts.
// NLMSG_ERROR 0 is success, NLMSG_ERROR nonzero fails with that error, anything else NoAck.
Result<void, Error> parse_ack(std::span<const std::uint8_t> reply);
// IFLA_LINKINFO -> IFLA_INFO_DATA -> IFLA_CAN_BITTIMING (first u32) or IFLA_CAN_STATE. A missing
// attribute at any level is no value; NLMSG_ERROR is a failure.
BitrateResult parse_bitrate(std::span<const std::uint8_t> reply);
StateResult parse_state(std::span<const std::uint8_t> reply);

}  // namespace vor::netlink
