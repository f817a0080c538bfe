#include "nmt.hpp"

#include "rt/select.hpp"
#include "rt/spawn.hpp"
#include "transmitter.hpp"

namespace vor::nmt {

asio::awaitable<Result<void, CoError>> send_nmt_command(const CanOpenInterface& interface,
                                                        proto::NmtCommand command) {
  auto bytes = proto::encode(command);
  if (!bytes.ok()) co_return err(CoError::codec(bytes.error().debug()));
  // A named packet, not a temporary in the co_await expression: GCC 12 mishandles the
  // lifetime of such temporaries across the suspension.
  TxPacket packet{NMT_COB_ID, std::move(bytes).value()};
  co_return co_await enqueue_packet(interface.tx, std::move(packet));
}

namespace {

asio::awaitable<void> task(CanOpenInterface interface, rt::Watch<Control>::Receiver settings) {
  for (;;) {
    // Read without marking it seen: a setting published before the first wait still ends
    // that wait at once.
    const Control control = settings.borrow();
    auto changed = settings.changed();
    if (!control.command) {
      auto r = co_await rt::select(changed);
      if (!std::get<0>(r)) co_return;  // the Server is gone: nothing more to produce
      continue;
    }
    rt::Deadline next(control.period.after(std::chrono::steady_clock::now()));
    auto r = co_await rt::select(changed, next);
    // Once the Server is gone every wait would end at once; ending here keeps the bus quiet.
    if (r.index() == 0 && !std::get<0>(r)) co_return;
    (void)co_await send_nmt_command(interface, *control.command);  // a lost frame is not retried
  }
}

}  // namespace

Server Server::start(const asio::any_io_executor& ex, CanOpenInterface interface) {
  auto [publisher, receiver] = rt::Watch<Control>::create(Control{Duration::max(), std::nullopt});
  rt::spawn(ex, task(std::move(interface), std::move(receiver)));
  return Server(std::move(publisher));
}

bool Server::set_command_period(Duration period, std::optional<proto::NmtCommand> command) {
  return publisher_.publish(Control{period, command});
}

}  // namespace vor::nmt
