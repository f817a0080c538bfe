#include "canopen.hpp"

#include "connection_monitor.hpp"
#include "receiver.hpp"
#include "rt/notify.hpp"
#include "sdo_client.hpp"
#include "transmitter.hpp"

namespace vor {

namespace {

// Tasks take their records by value, so the records live in the coroutine frames.
asio::awaitable<void> reader_task(Receiver r) { co_await r.run(); }
asio::awaitable<void> writer_task(Transmitter t) { co_await t.run(); }
asio::awaitable<void> watchdog_task(ConnectionMonitor m) { co_await m.run(); }

}  // namespace

std::pair<CanOpenInterface, JoinHandles> start(const asio::any_io_executor& ex, std::string name,
                                               std::optional<std::uint32_t> bitrate) {
  auto connection = std::make_shared<rt::Mutex<Connection>>(Connection{std::move(name), bitrate});
  JoinHandles handles;
  auto rx_wakeup = std::make_shared<rt::Notify>();
  auto broadcast = RxBroadcast::create_sender(RX_BROADCAST_SLOTS);
  // Subscribed before the reader exists, so the returned interface misses no frame.
  auto subscription = broadcast.subscribe();
  Receiver receiver(connection, std::move(broadcast), rx_wakeup);
  auto [tx, queue] = TxQueue::create(TX_QUEUE_SLOTS);
  auto tx_wakeup = std::make_shared<rt::Notify>();
  Transmitter transmitter(std::move(queue), connection, tx_wakeup, tx);
  CanOpenInterface interface(connection, std::move(tx), std::move(subscription));
  // Copied before the SDO clients exist, so its node map stays empty.
  ConnectionMonitor monitor(interface.clone(), tx_wakeup, rx_wakeup);

  handles.handles.push_back(rt::spawn(ex, reader_task(std::move(receiver))));
  handles.handles.push_back(rt::spawn(ex, writer_task(std::move(transmitter))));
  handles.handles.push_back(rt::spawn(ex, watchdog_task(std::move(monitor))));

  create_all_clients(interface);
  return {std::move(interface), std::move(handles)};
}

}  // namespace vor
