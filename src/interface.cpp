#include "interface.hpp"

#include "sdo_client.hpp"

namespace vor {

CanOpenInterface::CanOpenInterface(SharedConnection c, TxQueue::Sender t,
                                   RxBroadcast::Subscription r)
    : CanOpenInterface(std::move(c), std::move(t), std::move(r),
                       std::make_shared<const SdoClientMap>()) {}

CanOpenInterface::CanOpenInterface(SharedConnection c, TxQueue::Sender t,
                                   RxBroadcast::Subscription r,
                                   std::shared_ptr<const SdoClientMap> clients)
    : connection(std::move(c)), tx(std::move(t)), rx(std::move(r)), sdo_clients_(std::move(clients)) {}

CanOpenInterface CanOpenInterface::clone() const {
  return CanOpenInterface(connection, tx, rx.resubscribe(), sdo_clients_);
}

void CanOpenInterface::set_sdo_clients(SdoClientMap map) {
  sdo_clients_ = std::make_shared<const SdoClientMap>(std::move(map));
}

const SdoClientMap& CanOpenInterface::sdo_clients() const { return *sdo_clients_; }

SdoClientHandle CanOpenInterface::sdo_client(std::uint8_t node_id) const {
  auto it = sdo_clients_->find(node_id);
  if (it == sdo_clients_->end()) return {};
  return it->second;
}

}  // namespace vor
