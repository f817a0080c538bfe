#pragma once
// Connection and CanOpenInterface: the records every holder of a CAN link shares.
//
// Shared objects: a CanOpenInterface is used by one task at a time (reading its subscription
// moves its own read position); tasks share a link by each holding a copy (clone).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "message.hpp"
#include "rt/broadcast.hpp"
#include "rt/mutex.hpp"
#include "rt/queue.hpp"
#include "transmitter.hpp"

namespace vor {

// The SDO client of one node; defined in "sdo_client.hpp", which includes this header.
class SdoClient;

struct Connection {
  std::string name;
  std::optional<std::uint32_t> bitrate;
};

using SharedConnection = std::shared_ptr<rt::Mutex<Connection>>;
using TxQueue = rt::Queue<TxPacket>;
using SdoClientHandle = std::shared_ptr<rt::Mutex<SdoClient>>;
// Filled once during start and never changed afterwards, so copies share one map.
using SdoClientMap = std::map<std::uint8_t, SdoClientHandle>;

class CanOpenInterface {
 public:
  // With an empty node map.
  CanOpenInterface(SharedConnection connection, TxQueue::Sender tx, RxBroadcast::Subscription rx);

  CanOpenInterface(CanOpenInterface&&) noexcept = default;
  CanOpenInterface& operator=(CanOpenInterface&&) noexcept = default;

  // Shares the connection, the queue and the clients; subscribes afresh, so the copy sees
  // only messages broadcast after this moment.
  CanOpenInterface clone() const;

  // These and the constructor above build or search the map, which needs SdoClient complete;
  // they are defined in interface_node_map.cpp, not here or in interface.cpp.
  const SdoClientMap& sdo_clients() const;
  // The client of a node, or null for node ids without one.
  SdoClientHandle sdo_client(std::uint8_t node_id) const;
  // Replaces the node map of this handle only; copies made earlier keep theirs.
  void set_sdo_clients(SdoClientMap map);

  SharedConnection connection;
  TxQueue::Sender tx;
  RxBroadcast::Subscription rx;

 private:
  CanOpenInterface(SharedConnection c, TxQueue::Sender t, RxBroadcast::Subscription r,
                   std::shared_ptr<const SdoClientMap> clients);

  std::shared_ptr<const SdoClientMap> sdo_clients_;
};

}  // namespace vor
