// The members of CanOpenInterface that build or search its node map. The map's element type,
// rt::Mutex<SdoClient>, has to be complete wherever the map is built or searched (the standard
// library's unqualified calls look into it), so these are compiled here, beside the SDO client,
// and interface.cpp needs no more than the forward declaration of SdoClient.
#include "interface.hpp"
#include "sdo_client.hpp"

namespace vor {

CanOpenInterface::CanOpenInterface(SharedConnection c, TxQueue::Sender t,
                                   RxBroadcast::Subscription r)
    : CanOpenInterface(std::move(c), std::move(t), std::move(r),
                       std::make_shared<const SdoClientMap>()) {}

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
