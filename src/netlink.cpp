#include "netlink.hpp"

#include <libmnl/libmnl.h>
#include <linux/can/netlink.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "abort.hpp"
#include "debug.hpp"
#include "rt/runtime.hpp"

namespace vor::netlink {

namespace {

// ---- requests ----

// Room for the largest request (the bit timing one, 84 bytes). Zeroed, so padding is 0.
using RequestBuffer = std::array<char, 128>;

nlmsghdr* put_link_header(RequestBuffer& buf, std::uint16_t type, std::uint16_t flags, int index,
                          unsigned ifi_flags, unsigned ifi_change) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = flags;
  nlh->nlmsg_seq = 0;
  nlh->nlmsg_pid = 0;
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_type = 0;
  ifi->ifi_index = index;
  ifi->ifi_flags = ifi_flags;
  ifi->ifi_change = ifi_change;
  return nlh;
}

// mnl_attr_nest_start() marks the nest with NLA_F_NESTED; these requests carry plain nest
// headers, so take the flag off again.
nlattr* nest_start(nlmsghdr* nlh, std::uint16_t type) {
  nlattr* nest = mnl_attr_nest_start(nlh, type);
  nest->nla_type = type;
  return nest;
}

std::vector<std::uint8_t> finish(const RequestBuffer& buf) {
  const auto* nlh = reinterpret_cast<const nlmsghdr*>(buf.data());
  if (nlh->nlmsg_len > buf.size()) vor::abort("netlink request overran its buffer");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(buf.data());
  return {bytes, bytes + nlh->nlmsg_len};
}

std::vector<std::uint8_t> encode_updown(int index, unsigned ifi_flags) {
  alignas(nlmsghdr) RequestBuffer buf{};
  put_link_header(buf, RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, index, ifi_flags, IFF_UP);
  return finish(buf);
}

// ---- replies ----

Error os_error(int code) { return Error{Os{code}}; }

// The first message of the reply, checked to lie within the bytes received.
Result<const nlmsghdr*, Error> first_message(std::span<const std::uint8_t> reply) {
  if (reinterpret_cast<std::uintptr_t>(reply.data()) % alignof(nlmsghdr) != 0) {
    vor::abort("netlink reply not aligned to 4 bytes");
  }
  const auto* nlh = reinterpret_cast<const nlmsghdr*>(reply.data());
  const int len = static_cast<int>(std::min<std::size_t>(reply.size(), INT_MAX));
  if (!mnl_nlmsg_ok(nlh, len)) return Err(Error{ShortReply{reply.size()}});
  return nlh;
}

// The error field of an NLMSG_ERROR message, as a positive errno (0 for an acknowledgement).
Result<int, Error> nlmsgerr_code(const nlmsghdr* nlh) {
  int error = 0;
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof error) return Err(Error{ShortReply{nlh->nlmsg_len}});
  std::memcpy(&error, mnl_nlmsg_get_payload(nlh), sizeof error);
  if (error == INT_MIN) return INT_MAX;  // not an errno anyway; just do not overflow
  return error < 0 ? -error : error;
}

// The attribute of `type` among those in [start, start + len); nullptr when there is none.
// Fewer than a header's bytes at the end are the last attribute's padding.
Result<const nlattr*, Error> find_attr(const void* start, int len, std::uint16_t type) {
  const auto* attr = static_cast<const nlattr*>(start);
  while (len >= static_cast<int>(sizeof(nlattr))) {
    if (!mnl_attr_ok(attr, len)) {
      const auto usable = std::min<std::size_t>(attr->nla_len, static_cast<std::size_t>(len));
      return Err(Error{ShortAttribute{mnl_attr_get_type(attr), usable}});
    }
    if (mnl_attr_get_type(attr) == type) return attr;
    len -= static_cast<int>(MNL_ALIGN(attr->nla_len));
    attr = mnl_attr_next(attr);
  }
  return static_cast<const nlattr*>(nullptr);
}

Result<const nlattr*, Error> find_nested(const nlattr* nest, std::uint16_t type) {
  return find_attr(mnl_attr_get_payload(nest), static_cast<int>(mnl_attr_get_payload_len(nest)),
                   type);
}

// The u32 that opens IFLA_LINKINFO -> IFLA_INFO_DATA -> `type` of a link reply, if the reply
// has that attribute.
Result<std::optional<std::uint32_t>, Error> can_data_u32(std::span<const std::uint8_t> reply,
                                                         std::uint16_t type) {
  auto msg = first_message(reply);
  if (!msg) return Err(std::move(msg).error());
  const nlmsghdr* nlh = msg.value();

  if (nlh->nlmsg_type == NLMSG_ERROR) {
    auto code = nlmsgerr_code(nlh);
    if (!code) return Err(std::move(code).error());
    return Err(os_error(code.value()));
  }
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(ifinfomsg)) {
    return Err(Error{ShortReply{nlh->nlmsg_len}});
  }

  const auto* head = reinterpret_cast<const char*>(nlh);
  const auto* attrs =
      static_cast<const char*>(mnl_nlmsg_get_payload_offset(nlh, sizeof(ifinfomsg)));
  // Up to nlmsg_len itself: the aligned tail may lie past the bytes received.
  const int attrs_len = static_cast<int>(nlh->nlmsg_len - (attrs - head));

  auto linkinfo = find_attr(attrs, attrs_len, IFLA_LINKINFO);
  if (!linkinfo) return Err(std::move(linkinfo).error());
  if (!linkinfo.value()) return std::optional<std::uint32_t>{};

  auto data = find_nested(linkinfo.value(), IFLA_INFO_DATA);
  if (!data) return Err(std::move(data).error());
  if (!data.value()) return std::optional<std::uint32_t>{};

  auto attr = find_nested(data.value(), type);
  if (!attr) return Err(std::move(attr).error());
  if (!attr.value()) return std::optional<std::uint32_t>{};

  std::uint32_t value = 0;
  if (mnl_attr_get_payload_len(attr.value()) < sizeof value) {
    return Err(Error{ShortAttribute{type, attr.value()->nla_len}});
  }
  std::memcpy(&value, mnl_attr_get_payload(attr.value()), sizeof value);
  return std::optional<std::uint32_t>{value};
}

// ---- socket ----

struct SocketCloser {
  void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};
using Socket = std::unique_ptr<mnl_socket, SocketCloser>;

// Large enough for a link reply with RTEXT_FILTER_VF on a device with many VFs; a longer reply
// fails with ENOSPC rather than being parsed truncated.
constexpr std::size_t REPLY_BUFFER_SIZE = 32768;

// Sends `request` on a socket of its own and reads the one reply into `reply`; returns the
// reply's length.
Result<std::size_t, Error> round_trip(std::span<const std::uint8_t> request,
                                      std::span<std::uint8_t> reply) {
  // A request waits for the kernel's rtnetlink lock, which other programs may hold for long.
  rt::BlockingSection blocking;
  Socket socket{mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC)};
  if (!socket) return Err(os_error(errno));
  // Port id 0 lets the kernel pick a free one: binding to the pid would make two requests
  // overlapping in one process (two links' watchdogs) fail with EADDRINUSE.
  if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) return Err(os_error(errno));

  ssize_t sent;
  do {
    sent = mnl_socket_sendto(socket.get(), request.data(), request.size());
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Err(os_error(errno));

  // A signal (SIGINT with a handler installed) must not turn into a failed request.
  ssize_t received;
  do {
    received = mnl_socket_recvfrom(socket.get(), reply.data(), reply.size());
  } while (received < 0 && errno == EINTR);
  if (received < 0) return Err(os_error(errno));
  return static_cast<std::size_t>(received);
}

template <class Parse>
auto request(std::span<const std::uint8_t> message, Parse parse)
    -> decltype(parse(std::span<const std::uint8_t>{})) {
  std::vector<std::uint8_t> reply(REPLY_BUFFER_SIZE);  // new[] storage is aligned for nlmsghdr
  auto received = round_trip(message, reply);
  if (!received) return Err(std::move(received).error());
  return parse(std::span<const std::uint8_t>(reply.data(), received.value()));
}

}  // namespace

// ---- renderings ----

std::string debug_string(const Error& error) {
  struct Render {
    std::string operator()(const Os& e) const {
      return "Os { code: " + std::to_string(e.code) +
             ", message: " + debug_quoted(std::system_category().message(e.code)) + " }";
    }
    std::string operator()(const NoAck& e) const {
      return "NoAck { nlmsg_type: " + std::to_string(e.nlmsg_type) + " }";
    }
    std::string operator()(const ShortReply& e) const {
      return "ShortReply { len: " + std::to_string(e.len) + " }";
    }
    std::string operator()(const ShortAttribute& e) const {
      return "ShortAttribute { nla_type: " + std::to_string(e.nla_type) +
             ", len: " + std::to_string(e.len) + " }";
    }
  };
  return std::visit(Render{}, error.what);
}

std::optional<CanState> can_state_from(std::uint32_t value) {
  if (value > static_cast<std::uint32_t>(CanState::Sleeping)) return std::nullopt;
  return static_cast<CanState>(value);
}

// The state names and the Ok/Some/None/Err form of a query's result are fixed word for word:
// they make the watchdog's STATE ERROR line, and tests compare them
// (NetlinkRender.StatesAndErrors).
std::string_view name(CanState state) {
  switch (state) {
    case CanState::ErrorActive: return "ErrorActive";
    case CanState::ErrorWarning: return "ErrorWarning";
    case CanState::ErrorPassive: return "ErrorPassive";
    case CanState::BusOff: return "BusOff";
    case CanState::Stopped: return "Stopped";
    case CanState::Sleeping: return "Sleeping";
  }
  vor::abort("CanState out of range: " + std::to_string(static_cast<std::uint32_t>(state)));
}

std::string debug_string(const StateResult& result) {
  if (!result.ok()) return "Err(" + debug_string(result.error()) + ")";
  if (!result.value()) return "Ok(None)";
  return "Ok(Some(" + std::string(name(*result.value())) + "))";
}

// ---- lookup ----

Result<int, std::error_code> lookup(const std::string& name) {
  if (name.find('\0') != std::string::npos) {
    return Err(std::error_code(EINVAL, std::system_category()));
  }
  errno = 0;
  const unsigned index = if_nametoindex(name.c_str());
  if (index == 0) return Err(std::error_code(errno != 0 ? errno : ENODEV, std::system_category()));
  return static_cast<int>(index);
}

// ---- encoders ----

std::vector<std::uint8_t> encode_get_link(int index) {
  alignas(nlmsghdr) RequestBuffer buf{};
  nlmsghdr* nlh = put_link_header(buf, RTM_GETLINK, NLM_F_REQUEST, index, 0, 0);
  mnl_attr_put_u32(nlh, IFLA_EXT_MASK, RTEXT_FILTER_VF);
  return finish(buf);
}

std::vector<std::uint8_t> encode_link_down(int index) { return encode_updown(index, 0); }

std::vector<std::uint8_t> encode_link_up(int index) { return encode_updown(index, IFF_UP); }

std::vector<std::uint8_t> encode_bittiming(int index, std::uint32_t bitrate) {
  alignas(nlmsghdr) RequestBuffer buf{};
  nlmsghdr* nlh = put_link_header(buf, RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, index, 0, 0);

  can_bittiming bt{};
  bt.bitrate = bitrate;
  bt.sample_point = 875;  // tenths of a percent

  nlattr* linkinfo = nest_start(nlh, IFLA_LINKINFO);
  mnl_attr_put_strz(nlh, IFLA_INFO_KIND, "can");
  nlattr* data = nest_start(nlh, IFLA_INFO_DATA);
  mnl_attr_put(nlh, IFLA_CAN_BITTIMING, sizeof bt, &bt);
  mnl_attr_nest_end(nlh, data);
  mnl_attr_nest_end(nlh, linkinfo);
  return finish(buf);
}

// ---- parsers ----

Result<void, Error> parse_ack(std::span<const std::uint8_t> reply) {
  auto msg = first_message(reply);
  if (!msg) return Err(std::move(msg).error());
  const nlmsghdr* nlh = msg.value();
  if (nlh->nlmsg_type != NLMSG_ERROR) return Err(Error{NoAck{nlh->nlmsg_type}});
  auto code = nlmsgerr_code(nlh);
  if (!code) return Err(std::move(code).error());
  if (code.value() != 0) return Err(os_error(code.value()));
  return {};
}

BitrateResult parse_bitrate(std::span<const std::uint8_t> reply) {
  return can_data_u32(reply, IFLA_CAN_BITTIMING);
}

StateResult parse_state(std::span<const std::uint8_t> reply) {
  auto value = can_data_u32(reply, IFLA_CAN_STATE);
  if (!value) return Err(std::move(value).error());
  if (!value.value()) return std::optional<CanState>{};
  return can_state_from(*value.value());
}

// ---- kernel operations ----

BitrateResult query_bitrate(int index) { return request(encode_get_link(index), parse_bitrate); }

StateResult query_state(int index) { return request(encode_get_link(index), parse_state); }

Result<void, Error> set_link_down(int index) { return request(encode_link_down(index), parse_ack); }

Result<void, Error> set_link_up(int index) { return request(encode_link_up(index), parse_ack); }

Result<void, Error> set_bittiming(int index, std::uint32_t bitrate) {
  return request(encode_bittiming(index, bitrate), parse_ack);
}

}  // namespace vor::netlink
