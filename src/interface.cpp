/*
 * Builds a link handle from its parts. clone shares the connection, sender and node map, but
 * resubscribes so each copy keeps its own read position.
 */
#include "interface.hpp"

namespace vor {

CanOpenInterface::CanOpenInterface(SharedConnection c, TxQueue::Sender t,
                                   RxBroadcast::Subscription r,
                                   std::shared_ptr<const SdoClientMap> clients)
    : connection(std::move(c)), tx(std::move(t)), rx(std::move(r)), sdo_clients_(std::move(clients)) {}

CanOpenInterface CanOpenInterface::clone() const {
  return CanOpenInterface(connection, tx, rx.resubscribe(), sdo_clients_);
}

}  // namespace vor
