#include "rt/interrupt.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include "rt/broadcast.hpp"
#include "rt/select.hpp"
#include "support/run.hpp"

namespace vor::rt {
namespace {

using namespace std::chrono_literals;

std::atomic<int> earlier_handler_calls{0};
extern "C" void earlier_handler(int) { earlier_handler_calls.fetch_add(1); }

TEST(Interrupt, ReachesWaitingListenerAndTheHandlerInstalledBefore) {
  // The program's handler, installed before ours: the first listener puts ours in front of
  // it. Where an earlier test of this process installed ours already, this replaced it, and
  // ours goes back in front at once.
  struct sigaction a {};
  a.sa_handler = earlier_handler;
  sigemptyset(&a.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &a, nullptr), 0);
  keep_interrupt_handler();

  test::Pool pool(2);
  auto waiting = asio::co_spawn(
      pool.ctx(),
      []() -> asio::awaitable<std::size_t> {
        InterruptListener sig;
        auto d = Deadline::after(10s);
        co_return (co_await select(sig, d)).index();
      },
      asio::use_future);
  std::this_thread::sleep_for(30ms);
  InterruptListener before;
  ASSERT_FALSE(before.failed());
  std::raise(SIGINT);
  EXPECT_EQ(waiting.get(), 0u);
  EXPECT_EQ(earlier_handler_calls.load(), 1);
  EXPECT_TRUE(before.fired());

  InterruptListener after;  // made after the signal: does not see it
  EXPECT_FALSE(after.fired());
}

// The action installed for SIGINT now.
struct sigaction installed_action() {
  struct sigaction a {};
  sigaction(SIGINT, nullptr, &a);
  return a;
}

bool ours_is_installed() {
  // Ours is the only SA_SIGINFO handler these tests see.
  struct sigaction a = installed_action();
  return (a.sa_flags & SA_SIGINFO) && a.sa_handler != SIG_DFL && a.sa_handler != SIG_IGN;
}

void set_plain_handler(void (*h)(int)) {
  struct sigaction a {};
  a.sa_handler = h;
  sigemptyset(&a.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &a, nullptr), 0);
}

// Polls for up to 2 s; the dispatcher looks every REASSERT_PERIOD.
bool eventually(bool (*cond)()) {
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::atomic<int> first_calls{0}, second_calls{0};
extern "C" void first_replacement(int) { first_calls.fetch_add(1); }
extern "C" void second_replacement(int) { second_calls.fetch_add(1); }

TEST(Interrupt, AHandlerInstalledOverOursIsChainedToAndOursComesBack) {
  InterruptListener made;  // installs ours
  ASSERT_TRUE(ours_is_installed());

  // At once, for a caller that asks.
  set_plain_handler(first_replacement);
  keep_interrupt_handler();
  EXPECT_TRUE(ours_is_installed());
  InterruptListener before_first;
  std::raise(SIGINT);
  EXPECT_EQ(first_calls.load(), 1);
  EXPECT_TRUE(before_first.fired());

  // By itself, within a few periods, for nobody in particular; the new one is chained to
  // from then on, the one before it no more.
  set_plain_handler(second_replacement);
  ASSERT_TRUE(eventually(ours_is_installed));
  InterruptListener before_second;
  std::raise(SIGINT);
  EXPECT_EQ(second_calls.load(), 1);
  EXPECT_EQ(first_calls.load(), 1);
  EXPECT_TRUE(before_second.fired());
}

TEST(Interrupt, TheIgnoreActionIsLeftAlone) {
  InterruptListener made;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &ignore, nullptr), 0);
  keep_interrupt_handler();
  std::this_thread::sleep_for(REASSERT_PERIOD * 10);
  EXPECT_EQ(installed_action().sa_handler, SIG_IGN);
  InterruptListener after;
  std::raise(SIGINT);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(after.fired());

  // A handler function set later is taken over again.
  set_plain_handler(first_replacement);
  EXPECT_TRUE(eventually(ours_is_installed));
}

TEST(Interrupt, TheDefaultActionIsLeftAloneAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        InterruptListener made;
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(SIGINT, &dfl, nullptr);
        keep_interrupt_handler();
        std::this_thread::sleep_for(REASSERT_PERIOD * 10);
        std::raise(SIGINT);
        std::this_thread::sleep_for(1s);
        std::exit(0);
      },
      testing::KilledBySignal(SIGINT), "");
}

// A handler that took our place and calls the one it replaced (ours) in turn.
struct sigaction replaced_by_chainer;
std::atomic<int> chainer_calls{0};
extern "C" void chainer(int sig, siginfo_t* info, void* ctx) {
  chainer_calls.fetch_add(1);
  replaced_by_chainer.sa_sigaction(sig, info, ctx);
}

TEST(Interrupt, AHandlerThatCallsOursInTurnSeesEachSignalOnce) {
  InterruptListener made;
  struct sigaction a {};
  a.sa_sigaction = chainer;
  a.sa_flags = SA_SIGINFO;
  sigemptyset(&a.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &a, &replaced_by_chainer), 0);
  // Ours takes the chainer's place and calls it; the chainer calls ours again.
  keep_interrupt_handler();
  ASSERT_EQ(installed_action().sa_sigaction, replaced_by_chainer.sa_sigaction);
  auto count = interrupt_count();
  std::raise(SIGINT);
  EXPECT_EQ(chainer_calls.load(), 1);
  EXPECT_EQ(interrupt_count(), count + 1);
}

std::atomic<int> deferred_calls{0};
extern "C" void deferred_handler(int) { deferred_calls.fetch_add(1); }

TEST(Interrupt, AnEarlierPlainHandlerWaitsForTheLastDeferralToEnd) {
  InterruptListener made;
  set_plain_handler(deferred_handler);
  keep_interrupt_handler();  // ours again, chaining to deferred_handler
  ASSERT_TRUE(ours_is_installed());
  {
    DeferEarlierHandler outer;
    {
      DeferEarlierHandler inner;
      InterruptListener listening;
      std::raise(SIGINT);
      std::raise(SIGINT);
      EXPECT_TRUE(listening.fired());  // the listeners are not kept waiting
      EXPECT_EQ(deferred_calls.load(), 0);
    }
    EXPECT_EQ(deferred_calls.load(), 0);
  }
  EXPECT_EQ(deferred_calls.load(), 1);  // the signals that came meanwhile, once
  std::raise(SIGINT);
  EXPECT_EQ(deferred_calls.load(), 2);
}

std::atomic<int> siginfo_calls{0};
extern "C" void siginfo_handler(int, siginfo_t*, void*) { siginfo_calls.fetch_add(1); }

// Only a plain handler function can be called later, outside signal context; one that takes
// the signal's details runs at once even while a deferral exists.
TEST(Interrupt, AnEarlierSiginfoHandlerIsNotDeferred) {
  InterruptListener made;
  struct sigaction a {};
  a.sa_sigaction = siginfo_handler;
  a.sa_flags = SA_SIGINFO;
  sigemptyset(&a.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &a, nullptr), 0);
  keep_interrupt_handler();  // ours again, chaining to siginfo_handler
  ASSERT_NE(installed_action().sa_sigaction, siginfo_handler);
  {
    DeferEarlierHandler deferral;
    std::raise(SIGINT);
    EXPECT_EQ(siginfo_calls.load(), 1);
  }
  EXPECT_EQ(siginfo_calls.load(), 1);
}

// Ours takes over the restart and alternate-stack choices of the handler it calls first: the
// interpreter's handler asks for no restart, so that a read on its main thread ends with
// EINTR at Ctrl-C.
TEST(Interrupt, OursKeepsTheRestartAndStackFlagsOfTheHandlerItCallsFirst) {
  InterruptListener made;
  for (int flags : {0, SA_RESTART, SA_ONSTACK, SA_RESTART | SA_ONSTACK}) {
    SCOPED_TRACE(flags);
    struct sigaction a {};
    a.sa_handler = deferred_handler;
    a.sa_flags = flags;
    sigemptyset(&a.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &a, nullptr), 0);
    keep_interrupt_handler();
    ASSERT_TRUE(ours_is_installed());
    EXPECT_EQ(installed_action().sa_flags & (SA_RESTART | SA_ONSTACK), flags);
  }
}

TEST(Interrupt, EndsABlockingReceiveWithoutTakingAFrame) {
  auto tx = Broadcast<int>::create_sender(128);
  auto sub = tx.subscribe();
  using Kind = RecvResult<int>::Kind;

  // Waiting on a quiet channel: the signal ends the wait, nothing taken.
  InterruptListener interrupt;
  auto waiting = std::async(std::launch::async, [&] { return sub.recv_blocking_or(interrupt); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  std::raise(SIGINT);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());

  // The frames sent afterwards are all still there, in order; a frame that is waiting wins
  // over a signal that has come.
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  auto first = sub.recv_blocking_or(interrupt);
  ASSERT_TRUE(first && first->kind == Kind::Value);
  EXPECT_EQ(*first->value, 1);
  InterruptListener fresh;
  auto second = sub.recv_blocking_or(fresh);
  ASSERT_TRUE(second && second->kind == Kind::Value);
  EXPECT_EQ(*second->value, 2);

  // A frame ends the wait as before.
  auto next = std::async(std::launch::async, [&] { return sub.recv_blocking_or(fresh); });
  EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(tx.send(3));
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  auto third = next.get();
  ASSERT_TRUE(third && third->kind == Kind::Value);
  EXPECT_EQ(*third->value, 3);
}

}  // namespace
}  // namespace vor::rt
