/*
 * Encodes an NMT command into its two-byte frame through a codec record, writing cs and then
 * node_id. Any write failure is returned as the CodecError.
 */
#include "proto/nmt.hpp"

namespace vor::proto {

namespace {

namespace wire {

using namespace codec;

constexpr auto nmt_command = record<NmtCommand>(
    "NmtCommand",
    field("cs", &NmtCommand::cs, u8),
    field("node_id", &NmtCommand::node_id, u8));

}  // namespace wire

}  // namespace

Result<std::vector<std::uint8_t>, CodecError> encode(const NmtCommand& command) {
  std::vector<std::uint8_t> out;
  Writer w(out);
  auto done = wire::nmt_command.write(w, command);
  if (!done.ok()) return err(std::move(done).error());
  return out;
}

}  // namespace vor::proto
