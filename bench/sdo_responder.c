// vor_sdo_responder: the benchmarks' SDO server. It answers within microseconds, so that a
// benchmark measures the client and not the peer (the Python test server takes about a
// millisecond per answer).
//
//   vor_sdo_responder [-i IFACE] [--nodes FIRST-LAST]     (defaults: can1, 2-127)
//
// Prints "READY" on standard output once its socket is bound. On SIGTERM or SIGINT it prints
// one line of counters and exits 0:
//   served: requests N answers N resent N aborts N tx_dropped N rx_dropped N
// "resent" counts retried segment requests answered with the same segment again; "rx_dropped"
// counts requests the kernel dropped because this socket's queue was full (SO_RXQ_OVFL).
//
// Each node holds its own copy of this object dictionary (index/sub):
//   1000/0  4 bytes 92 01 02 00, read-only
//   2000/0  exactly 4 bytes, read-write, initially E8 03 00 00
//   2002/0  1024 bytes, byte i = i % 251, read-only
// Served: expedited and segmented upload, expedited download. Any other object: abort
// 0x06020000; a download to a read-only one: 0x06010002; to 2000/0 with another size than 4:
// 0x06070012 / 0x06070013; segmented download and block transfers: 0x05040001.
//
// A retried segment request (the toggle of the segment served last) is answered with that
// segment again, so that a client's retry after a lost or late answer stays in step. A
// retried initiate request starts the transfer afresh.
//
// Its receive filter passes only 0x600-0x67F, so it can share an interface (vcan0) with the
// client under test without reading the client's other traffic or its own answers.
#define _GNU_SOURCE
#include <errno.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <signal.h>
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
#define BATCH 64
#define KIB 1024u
// How long a full transmit queue (can1's controller) may hold up one answer before it is
// dropped and counted.
#define TX_PATIENCE_NS 100000000LL

enum {
  ABORT_TOGGLE = 0x05030000,
  ABORT_COMMAND = 0x05040001,
  ABORT_READ_ONLY = 0x06010002,
  ABORT_NO_OBJECT = 0x06020000,
  ABORT_TOO_HIGH = 0x06070012,
  ABORT_TOO_LOW = 0x06070013,
};

static const uint8_t DEVICE_TYPE[4] = {0x92, 0x01, 0x02, 0x00};
static const uint8_t PARAMETER_INITIAL[4] = {0xE8, 0x03, 0x00, 0x00};
static uint8_t kib_value[KIB];

// The segmented upload in progress on one node.
struct upload {
  bool active;
  uint16_t index;
  uint8_t sub;
  uint32_t offset;
  uint32_t count;  // segments served; the next expected toggle is count & 1
  bool has_last;
  uint8_t last[8];  // the segment served last, for a retried request
};

struct node {
  uint8_t parameter[4];
  struct upload up;
};

static struct node nodes[128];
static unsigned first_node = 2, last_node = 127;

static struct {
  unsigned long long requests, answers, resent, aborts, tx_dropped, rx_dropped;
} counters;

// Appends the decimal digits of v; async-signal-safe.
static char* put_decimal(char* p, unsigned long long v) {
  char digits[24];
  int n = 0;
  do digits[n++] = (char)('0' + v % 10); while (v /= 10);
  while (n) *p++ = digits[--n];
  return p;
}

// The counters line, then exit. Done in the handler itself: a flag checked by the loop would
// miss a signal that comes just before the loop blocks in its receive.
static void on_stop(int sig) {
  (void)sig;
  static const char* const names[] = {"served: requests ", " answers ", " resent ", " aborts ",
                                      " tx_dropped ", " rx_dropped "};
  const unsigned long long values[] = {counters.requests, counters.answers, counters.resent,
                                       counters.aborts, counters.tx_dropped, counters.rx_dropped};
  char line[256], *p = line;
  for (unsigned i = 0; i < 6; ++i) {
    for (const char* c = names[i]; *c; ++c) *p++ = *c;
    p = put_decimal(p, values[i]);
  }
  *p++ = '\n';
  ssize_t ignored = write(STDOUT_FILENO, line, (size_t)(p - line));
  (void)ignored;
  _exit(0);
}

static void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

static void abort_frame(uint8_t out[8], uint16_t index, uint8_t sub, uint32_t code) {
  out[0] = 0x80;
  out[1] = (uint8_t)index;
  out[2] = (uint8_t)(index >> 8);
  out[3] = sub;
  put_u32(out + 4, code);
  counters.aborts++;
}

// The value of an object, or NULL when the node has no such object.
static const uint8_t* object_value(struct node* n, uint16_t index, uint8_t sub, uint32_t* size,
                                   bool* writable) {
  *writable = false;
  if (sub != 0) return NULL;
  switch (index) {
    case 0x1000: *size = 4; return DEVICE_TYPE;
    case 0x2000: *size = 4; *writable = true; return n->parameter;
    case 0x2002: *size = KIB; return kib_value;
    default: return NULL;
  }
}

static void initiate_upload(struct node* n, const uint8_t req[8], uint8_t out[8]) {
  uint16_t index = (uint16_t)(req[1] | req[2] << 8);
  uint8_t sub = req[3];
  uint32_t size = 0;
  bool writable;
  const uint8_t* v = object_value(n, index, sub, &size, &writable);
  memset(&n->up, 0, sizeof n->up);
  if (!v) return abort_frame(out, index, sub, ABORT_NO_OBJECT);
  memcpy(out + 1, req + 1, 3);
  if (size <= 4) {
    out[0] = (uint8_t)(0x43 | (4 - size) << 2);
    memcpy(out + 4, v, size);
    return;
  }
  out[0] = 0x41;
  put_u32(out + 4, size);
  n->up = (struct upload){.active = true, .index = index, .sub = sub};
}

static void upload_segment(struct node* n, const uint8_t req[8], uint8_t out[8]) {
  struct upload* s = &n->up;
  unsigned toggle = req[0] >> 4 & 1;
  if (!s->active) return abort_frame(out, 0, 0, ABORT_COMMAND);
  if (s->has_last && toggle != (s->count & 1)) {
    counters.resent++;
    memcpy(out, s->last, 8);
    return;
  }
  uint32_t size = 0;
  bool writable;
  const uint8_t* v = object_value(n, s->index, s->sub, &size, &writable);
  if (toggle != (s->count & 1) || s->offset >= size) {
    uint16_t index = s->index;
    uint8_t sub = s->sub;
    uint32_t code = toggle != (s->count & 1) ? ABORT_TOGGLE : ABORT_COMMAND;
    memset(s, 0, sizeof *s);
    return abort_frame(out, index, sub, code);
  }
  uint32_t chunk = size - s->offset < 7 ? size - s->offset : 7;
  memcpy(out + 1, v + s->offset, chunk);
  s->offset += chunk;
  out[0] = (uint8_t)(toggle << 4 | (7 - chunk) << 1 | (s->offset >= size));
  s->count++;
  s->has_last = true;
  memcpy(s->last, out, 8);
}

static void initiate_download(struct node* n, const uint8_t req[8], uint8_t out[8]) {
  uint16_t index = (uint16_t)(req[1] | req[2] << 8);
  uint8_t sub = req[3];
  uint32_t size = 0;
  bool writable;
  uint8_t* v = (uint8_t*)object_value(n, index, sub, &size, &writable);
  memset(&n->up, 0, sizeof n->up);
  if (!v) return abort_frame(out, index, sub, ABORT_NO_OBJECT);
  if (!writable) return abort_frame(out, index, sub, ABORT_READ_ONLY);
  if (!(req[0] & 0x02)) return abort_frame(out, index, sub, ABORT_COMMAND);
  uint32_t given = req[0] & 0x01 ? 4 - (req[0] >> 2 & 3) : 4;
  if (given != size) return abort_frame(out, index, sub, given > size ? ABORT_TOO_HIGH : ABORT_TOO_LOW);
  memcpy(v, req + 4, size);
  out[0] = 0x60;
  memcpy(out + 1, req + 1, 3);
}

// The answer to one request; false when none is due (an abort from the client).
static bool serve(struct node* n, const uint8_t req[8], uint8_t out[8]) {
  memset(out, 0, 8);
  switch (req[0] >> 5) {
    case 2: initiate_upload(n, req, out); return true;
    case 3: upload_segment(n, req, out); return true;
    case 1: initiate_download(n, req, out); return true;
    case 4: memset(&n->up, 0, sizeof n->up); return false;
    default:
      memset(&n->up, 0, sizeof n->up);
      abort_frame(out, (uint16_t)(req[1] | req[2] << 8), req[3], ABORT_COMMAND);
      return true;
  }
}

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// Sends the answers in order; a full transmit queue (ENOBUFS) is waited out for a while.
static void send_answers(int fd, struct can_frame* frames, unsigned count) {
  struct mmsghdr msgs[BATCH];
  struct iovec iov[BATCH];
  for (unsigned i = 0; i < count; ++i) {
    iov[i] = (struct iovec){&frames[i], sizeof frames[i]};
    msgs[i] = (struct mmsghdr){.msg_hdr = {.msg_iov = &iov[i], .msg_iovlen = 1}};
  }
  unsigned done = 0;
  long long give_up = 0;
  while (done < count) {
    int n = sendmmsg(fd, msgs + done, count - done, 0);
    if (n > 0) {
      done += (unsigned)n;
      counters.answers += (unsigned)n;
      give_up = 0;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == ENETDOWN) {  // the link went down under us: these answers are lost
      counters.tx_dropped += count - done;
      return;
    }
    if (errno != ENOBUFS && errno != EAGAIN) {
      perror("vor_sdo_responder: sendmmsg");
      exit(1);
    }
    long long t = now_ns();
    if (!give_up) give_up = t + TX_PATIENCE_NS;
    if (t >= give_up) {
      counters.tx_dropped++;
      done++;
      give_up = 0;
      continue;
    }
    usleep(50);
  }
}

static int open_socket(const char* iface) {
  int fd = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
  if (fd < 0) return -1;
  // Standard data frames on 0x600-0x67F only: no answers, no other traffic, no remote frames.
  struct can_filter filter = {RSDO, 0x780 | CAN_EFF_FLAG | CAN_RTR_FLAG};
  int on = 1;
  struct sockaddr_can addr = {.can_family = AF_CAN, .can_ifindex = (int)if_nametoindex(iface)};
  if (setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, &filter, sizeof filter) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) != 0 || addr.can_ifindex == 0 ||
      bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

static int parse_nodes(const char* text) {
  char* end;
  unsigned long a = strtoul(text, &end, 0), b = a;
  if (*end == '-') b = strtoul(end + 1, &end, 0);
  if (*end || a < 1 || b > 127 || a > b) return -1;
  first_node = (unsigned)a;
  last_node = (unsigned)b;
  return 0;
}

int main(int argc, char** argv) {
  const char* iface = "can1";
  for (int i = 1; i < argc; ++i) {
    if (i + 1 < argc && (!strcmp(argv[i], "-i") || !strcmp(argv[i], "--iface"))) {
      iface = argv[++i];
    } else if (i + 1 < argc && !strcmp(argv[i], "--nodes") && parse_nodes(argv[i + 1]) == 0) {
      ++i;
    } else {
      fprintf(stderr, "usage: vor_sdo_responder [-i IFACE] [--nodes FIRST-LAST]\n");
      return 2;
    }
  }
  for (unsigned i = 0; i < KIB; ++i) kib_value[i] = (uint8_t)(i % 251);
  for (unsigned i = 0; i < 128; ++i) memcpy(nodes[i].parameter, PARAMETER_INITIAL, 4);

  struct sigaction sa = {.sa_handler = on_stop};
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);

  int fd = open_socket(iface);
  if (fd < 0) {
    fprintf(stderr, "vor_sdo_responder: cannot open %s: %s\n", iface, strerror(errno));
    return 1;
  }
  printf("READY\n");
  fflush(stdout);

  struct can_frame in[BATCH], out[BATCH];
  struct mmsghdr msgs[BATCH];
  struct iovec iov[BATCH];
  char control[BATCH][CMSG_SPACE(sizeof(uint32_t))];
  uint32_t overflow = 0;  // the kernel's running count of drops on this socket
  for (;;) {
    for (unsigned i = 0; i < BATCH; ++i) {
      iov[i] = (struct iovec){&in[i], sizeof in[i]};
      msgs[i] = (struct mmsghdr){.msg_hdr = {.msg_iov = &iov[i], .msg_iovlen = 1,
                                             .msg_control = control[i],
                                             .msg_controllen = sizeof control[i]}};
    }
    // Whatever is queued, without waiting for more than the first frame.
    int got = recvmmsg(fd, msgs, BATCH, MSG_WAITFORONE, NULL);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == ENETDOWN) {  // a watchdog resetting the link; it comes back
        usleep(10000);
        continue;
      }
      perror("vor_sdo_responder: recvmmsg");
      return 1;
    }
    unsigned answers = 0;
    for (int i = 0; i < got; ++i) {
      for (struct cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c;
           c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
          memcpy(&overflow, CMSG_DATA(c), sizeof overflow);
        }
      }
      const struct can_frame* f = &in[i];
      unsigned id = f->can_id & CAN_SFF_MASK;
      if (msgs[i].msg_len < sizeof *f || id - RSDO < first_node || id - RSDO > last_node) continue;
      counters.requests++;
      uint8_t req[8] = {0};
      memcpy(req, f->data, f->can_dlc < 8 ? f->can_dlc : 8);
      struct can_frame* a = &out[answers];
      if (serve(&nodes[id - RSDO], req, a->data)) {
        a->can_id = TSDO + (id - RSDO);
        a->can_dlc = 8;
        answers++;
      }
    }
    counters.rx_dropped = overflow;
    send_answers(fd, out, answers);
  }
}
