#pragma once
// A link without sockets: the test holds the far ends of the transmit queue and the receive
// broadcast, standing in for the writer and the reader.
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "interface.hpp"

namespace vor::test {

struct FakeLink {
  FakeLink()
      : connection(std::make_shared<rt::Mutex<Connection>>(Connection{"fake0", std::nullopt})),
        queue(TxQueue::create(128)),
        broadcast(RxBroadcast::create_sender(128)),
        interface(connection, queue.first, broadcast.subscribe()) {}

  // Packets the writer would take, with the time each was taken.
  struct Sent {
    TxPacket packet;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Sent> drain() {
    std::vector<Sent> out;
    while (auto p = queue.second.try_recv()) out.push_back({std::move(*p), std::chrono::steady_clock::now()});
    return out;
  }

  SharedConnection connection;
  std::pair<TxQueue::Sender, TxQueue::Receiver> queue;
  RxBroadcast::Sender broadcast;
  CanOpenInterface interface;
};

}  // namespace vor::test
