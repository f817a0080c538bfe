#include "sync.hpp"

#include "rt/select.hpp"
#include "rt/spawn.hpp"
#include "transmitter.hpp"

namespace vor::sync {

asio::awaitable<Result<void, CoError>> send_sync(const CanOpenInterface& interface) {
  TxPacket packet{SYNC_COB_ID, {}};  // named: see send_nmt_command
  co_return co_await enqueue_packet(interface.tx, std::move(packet));
}

namespace {

asio::awaitable<void> task(CanOpenInterface interface, rt::Watch<Period>::Receiver settings) {
  for (;;) {
    // Read without marking it seen: a period published before the first wait still ends
    // that wait at once.
    const Period period = settings.borrow();
    auto changed = settings.changed();
    if (!period) {
      auto r = co_await rt::select(changed);
      if (!std::get<0>(r)) co_return;  // the Server is gone: nothing more to produce
      continue;
    }
    (void)co_await send_sync(interface);  // a lost SYNC frame is not retried
    rt::Deadline next(period->after(std::chrono::steady_clock::now()));
    auto r = co_await rt::select(changed, next);
    if (r.index() == 0 && !std::get<0>(r)) co_return;
  }
}

}  // namespace

Server Server::start(const asio::any_io_executor& ex, CanOpenInterface interface) {
  auto [publisher, receiver] = rt::Watch<Period>::create(std::nullopt);
  rt::spawn(ex, task(std::move(interface), std::move(receiver)));
  return Server(std::move(publisher));
}

bool Server::set_period(Period period) { return publisher_.publish(period); }

}  // namespace vor::sync
