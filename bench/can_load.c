// vor_can_load: the raw-socket loads of the benchmarks.
//
//   vor_can_load burst -i IFACE --nodes FIRST-LAST --rounds N
//     N rounds of one expedited upload request to every node, all sent back to back, then
//     every answer collected: the least any SDO client on this host can do for the same
//     uploads at once. Round r reads 0x1000 when r is even and 0x2000 when it is odd (the
//     values of bench/sdo_responder.c); prints one line per round:
//       round NS FAILURES [FIRST FAILURE]
//     NS runs from the first request written to the last answer read.
//
//   vor_can_load flood -i IFACE --rate PER_S --seconds S [--id COBID] [--priority fifo|normal]
//     Frames of 8 bytes (a counter, little-endian) on COBID (default 0x123), paced by
//     absolute deadlines: frame k is due k / PER_S seconds after the start. After a late
//     wake-up the frames due meanwhile go out back to back, up to MAX_CATCH_UP_NS worth of
//     them; a sender further behind counts a stall and starts its cadence afresh, so the rate
//     it offered (N / NS) falls short by the stalls. It runs at SCHED_FIFO priority where it
//     may, or with "--priority normal" as any other program would. On vcan the sender's CPU
//     also does the kernel's receive work for every reader (in a softirq, often handed to
//     ksoftirqd, which a SCHED_FIFO sender that is behind keeps from running): there the frames
//     reach the readers in bursts of up to hundreds, which no real bus delivers; at normal
//     priority they come as they are sent, and the sender falls behind when the readers take
//     its CPU. Prints at the end:
//       flood: sent=N ns=NS priority=SCHED_FIFO|normal stalls=S last_ns=T
//     NS runs from the start to the last frame written, T is when that was (CLOCK_MONOTONIC).
#define _GNU_SOURCE
#include <errno.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define RSDO 0x600u
#define TSDO 0x580u
#define ANSWER_LIMIT_NS 500000000LL
#define ROUND_GAP_US 20000
// How far behind its cadence a flood may fall and still make up for it, the frames due
// meanwhile going out back to back (32 at 8,000 frames/s, a quarter of the engine's receive
// queue). A sender further behind has stalled: a burst of everything due meanwhile would test
// the reader's queue against the stall rather than against the rate.
#define MAX_CATCH_UP_NS 4000000LL

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void die(const char* what) {
  fprintf(stderr, "vor_can_load: %s: %s\n", what, strerror(errno));
  exit(1);
}

// A bound raw socket; with filter NULL it receives nothing (a socket that only writes).
static int open_socket(const char* iface, const struct can_filter* filter) {
  int fd = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
  if (fd < 0) die("socket(PF_CAN)");
  if (setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, filter, filter ? sizeof *filter : 0) != 0) {
    die("CAN_RAW_FILTER");
  }
  struct sockaddr_can addr = {.can_family = AF_CAN, .can_ifindex = (int)if_nametoindex(iface)};
  if (addr.can_ifindex == 0 || bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0) die(iface);
  return fd;
}

// A full transmit queue is waited out rather than a frame lost.
static void write_frame(int fd, const struct can_frame* f) {
  for (;;) {
    if (write(fd, f, sizeof *f) == (ssize_t)sizeof *f) return;
    if (errno == ENOBUFS || errno == EAGAIN) {
      usleep(20);
    } else if (errno != EINTR) {
      die("write");
    }
  }
}

struct failures {
  unsigned count;
  char first[160];
};

static void failed(struct failures* f, const char* fmt, unsigned node) {
  if (f->count++ == 0) snprintf(f->first, sizeof f->first, fmt, node);
}

static int burst(const char* iface, unsigned first, unsigned last, int rounds) {
  struct can_filter filter = {TSDO, 0x780 | CAN_EFF_FLAG | CAN_RTR_FLAG};
  int fd = open_socket(iface, &filter);
  static const uint8_t values[2][4] = {{0x92, 0x01, 0x02, 0x00}, {0xE8, 0x03, 0x00, 0x00}};
  for (int r = 0; r < rounds; ++r) {
    const uint16_t index = r % 2 ? 0x2000 : 0x1000;
    struct failures fails = {0};
    bool answered[128] = {false};
    unsigned left = last - first + 1;
    struct can_frame f;
    // Whatever came after the last round gave up must not pass for an answer of this one.
    while (recv(fd, &f, sizeof f, MSG_DONTWAIT) == (ssize_t)sizeof f) {
      failed(&fails, "a late answer from node %u", (f.can_id & CAN_SFF_MASK) - TSDO);
    }
    const long long t0 = now_ns();
    for (unsigned n = first; n <= last; ++n) {
      struct can_frame req = {.can_id = RSDO + n, .can_dlc = 8,
                              .data = {0x40, (uint8_t)index, (uint8_t)(index >> 8), 0}};
      write_frame(fd, &req);
    }
    long long t1 = t0;
    while (left) {
      long long wait_ns = t0 + ANSWER_LIMIT_NS - now_ns();
      struct pollfd p = {fd, POLLIN, 0};
      int ready = wait_ns > 0 ? poll(&p, 1, (int)((wait_ns + 999999) / 1000000)) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) die("poll");
      if (ready == 0) break;
      if (read(fd, &f, sizeof f) != (ssize_t)sizeof f) die("read");
      unsigned node = (f.can_id & CAN_SFF_MASK) - TSDO;
      if (node < first || node > last || answered[node]) {
        failed(&fails, "an extra answer from node %u", node);
        continue;
      }
      answered[node] = true;
      left--;
      t1 = now_ns();
      const uint8_t want[4] = {0x43, (uint8_t)index, (uint8_t)(index >> 8), 0};
      if (f.can_dlc != 8 || memcmp(f.data, want, 4) != 0 || memcmp(f.data + 4, values[r % 2], 4) != 0) {
        failed(&fails, "a wrong answer from node %u", node);
      }
    }
    for (unsigned n = first; n <= last; ++n) {
      if (!answered[n]) failed(&fails, "no answer from node %u", n);
    }
    printf("round %lld %u%s%s\n", t1 - t0, fails.count, fails.count ? " " : "", fails.first);
    fflush(stdout);
    usleep(ROUND_GAP_US);
  }
  close(fd);
  return 0;
}

static int flood(const char* iface, double rate, double seconds, unsigned id, bool fifo) {
  int fd = open_socket(iface, NULL);
  // The sender needs little CPU but needs it on time: with the guest's two CPUs busy with the
  // reader under test, a sender of normal priority wakes late and offers less than the rate.
  struct sched_param rt = {.sched_priority = 10};
  const bool realtime = fifo && sched_setscheduler(0, SCHED_FIFO, &rt) == 0;
  const unsigned long long total = (unsigned long long)(rate * seconds);
  const double period_ns = 1e9 / rate;
  unsigned long long k = 0, stalls = 0;
  long long t0 = now_ns();  // when frame 0 was due; moved on after a stall
  const long long start = t0;
  unsigned long long k0 = 0;  // the frame due at t0
  long long last = t0;        // when the frames written so far were all out
  while (k < total) {
    const long long t = now_ns();
    if (t - (t0 + (long long)((k - k0) * period_ns)) > MAX_CATCH_UP_NS) {
      // A stall: the frames due meanwhile are not made up for, the cadence starts afresh.
      stalls++;
      t0 = t;
      k0 = k;
    }
    while (k < total && t0 + (long long)((k - k0) * period_ns) <= t) {
      struct can_frame f = {.can_id = id, .can_dlc = 8};
      for (int i = 0; i < 8; ++i) f.data[i] = (uint8_t)(k >> (8 * i));
      write_frame(fd, &f);
      k++;
    }
    last = now_ns();
    if (k == total) break;
    const long long due = t0 + (long long)((k - k0) * period_ns);
    struct timespec at = {due / 1000000000LL, due % 1000000000LL};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL) == EINTR) {
    }
  }
  printf("flood: sent=%llu ns=%lld priority=%s stalls=%llu last_ns=%lld\n", k, last - start,
         realtime ? "SCHED_FIFO" : "normal", stalls, last);
  close(fd);
  return 0;
}

static int usage(void) {
  fprintf(stderr,
          "usage: vor_can_load burst -i IFACE --nodes FIRST-LAST --rounds N\n"
          "       vor_can_load flood -i IFACE --rate PER_S --seconds S [--id COBID]"
          " [--priority fifo|normal]\n");
  return 2;
}

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const char* mode = argv[1];
  const char* iface = NULL;
  unsigned first = 0, last = 0, id = 0x123;
  int rounds = 0;
  double rate = 0, seconds = 0;
  bool fifo = true;
  for (int i = 2; i + 1 < argc; i += 2) {
    const char *a = argv[i], *v = argv[i + 1];
    char* end = NULL;
    if (!strcmp(a, "-i") || !strcmp(a, "--iface")) {
      iface = v;
      continue;
    } else if (!strcmp(a, "--nodes")) {
      first = last = (unsigned)strtoul(v, &end, 0);
      if (*end == '-') last = (unsigned)strtoul(end + 1, &end, 0);
    } else if (!strcmp(a, "--rounds")) {
      rounds = (int)strtol(v, &end, 0);
    } else if (!strcmp(a, "--rate")) {
      rate = strtod(v, &end);
    } else if (!strcmp(a, "--seconds")) {
      seconds = strtod(v, &end);
    } else if (!strcmp(a, "--id")) {
      id = (unsigned)strtoul(v, &end, 0);
    } else if (!strcmp(a, "--priority") && (!strcmp(v, "fifo") || !strcmp(v, "normal"))) {
      fifo = !strcmp(v, "fifo");
      continue;
    } else {
      return usage();
    }
    if (*end) return usage();
  }
  if (argc % 2 != 0 || !iface) return usage();
  if (!strcmp(mode, "burst") && first >= 1 && first <= last && last <= 127 && rounds > 0) {
    return burst(iface, first, last, rounds);
  }
  if (!strcmp(mode, "flood") && rate > 0 && seconds > 0 && id <= CAN_SFF_MASK) {
    return flood(iface, rate, seconds, id, fifo);
  }
  return usage();
}
