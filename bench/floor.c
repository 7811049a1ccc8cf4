// The floor of the benchmarks: the least work a server can do on Linux to answer the bench's
// requests with the service's very bytes. One thread, one epoll set, level-triggered, a static
// executable without stdio or time zones (their pages and files would count in its footprint
// and start-up); no parser beyond finding the end of a request, no allocation while a request
// arrives whole, nothing kept for an idle connection.
//
//   oskel-floor PORT
//
// It listens on 127.0.0.1:PORT and answers by path alone, whatever the method, the fields or
// the body: /v1/hello with the hello, /v1/read with the refusal of a read without consent,
// /v1/sign with the refusal of a body that does not decode, anything else with the 404 that
// ends the connection. The Date field is the current second, as the service writes it.
//
// One receive for each readiness report: with level-triggered readiness, bytes left in the
// socket are reported again by the next epoll_wait, so a receive that would find nothing is
// never made. Replies go out in one send; the bench's clients read each reply before the next
// request, so a reply that does not fit the socket's send buffer at once ends the connection
// instead of being kept for later.

#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kMaxFd = 65536, kRequestLimit = 16384, kEvents = 512 };

#define STATUS_AND_ORIGIN(status)                                                  \
  "HTTP/1.1 " status "\r\nAccess-Control-Allow-Origin: http://localhost:3000\r\n" \
  "Vary: Origin\r\nCache-Control: no-store\r\n"
#define JSON_FIELDS "X-Content-Type-Options: nosniff\r\nContent-Type: application/json\r\n"
#define TEXT_FIELDS "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"

// Each reply up to "Date: ", then the date, then the rest, as the service sends them.
static const char* const kHeads[] = {
    STATUS_AND_ORIGIN("200 OK") JSON_FIELDS "Date: ",
    STATUS_AND_ORIGIN("200 OK") JSON_FIELDS "Date: ",
    STATUS_AND_ORIGIN("400 Bad Request") TEXT_FIELDS "Date: ",
    "HTTP/1.1 404 Not Found\r\n" TEXT_FIELDS "Date: ",
};
static const char* const kTails[] = {
    " GMT\r\nContent-Length: 30\r\n\r\n{\"ok\":true,\"version\":\"0.3.0\"}\n",
    " GMT\r\nContent-Length: 48\r\n\r\n{\"ok\":false,\"code\":\"consent\",\"version\":\"0.3.0\"}\n",
    " GMT\r\nContent-Length: 1\r\n\r\n\n",
    " GMT\r\nContent-Length: 1\r\nConnection: close\r\n\r\n\n",
};
enum Reply { kHello, kConsent, kBadBody, kNotFound, kReplies };

// "Thu, 17 Dec 2026 07:48:49": the IMF-fixdate (RFC 9110 section 5.6.7) without its " GMT",
// always 25 characters.
enum { kDateSize = 25 };

static struct {
  char text[512];
  size_t size, date;  // the whole reply; where its date starts
} replies[kReplies];

static void two_digits(char* to, long n) {
  to[0] = (char)('0' + n / 10);
  to[1] = (char)('0' + n % 10);
}

// The date of the Gregorian calendar `days` after 1970-01-01 (H. Hinnant's civil_from_days):
// counted in 400-year eras whose years start on 1 March, so that a leap day ends its year.
static void civil(long days, long* year, long* month, long* day) {
  days += 719468;
  const long era = (days >= 0 ? days : days - 146096) / 146097;
  const long of_era = days - era * 146097;
  const long year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
  const long of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const long shifted_month = (5 * of_year + 2) / 153;
  *day = of_year - (153 * shifted_month + 2) / 5 + 1;
  *month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  *year = year_of_era + era * 400 + (*month <= 2);
}

static time_t shown = -1;

static void refresh_date(void) {
  const time_t now = time(NULL);
  if (now == shown) return;
  shown = now;
  const long days = (long)(now / 86400), seconds = (long)(now % 86400);
  long year, month, day;
  civil(days, &year, &month, &day);
  char date[kDateSize];
  memcpy(date, "ThuFriSatSunMonTueWed" + 3 * (days % 7), 3);  // 1970-01-01 was a Thursday
  memcpy(date + 3, ", ", 2);
  two_digits(date + 5, day);
  date[7] = ' ';
  memcpy(date + 8, "JanFebMarAprMayJunJulAugSepOctNovDec" + 3 * (month - 1), 3);
  date[11] = ' ';
  two_digits(date + 12, year / 100);
  two_digits(date + 14, year % 100);
  date[16] = ' ';
  two_digits(date + 17, seconds / 3600);
  date[19] = ':';
  two_digits(date + 20, seconds / 60 % 60);
  date[22] = ':';
  two_digits(date + 23, seconds % 60);
  for (int r = 0; r < kReplies; ++r) memcpy(replies[r].text + replies[r].date, date, kDateSize);
}

static void make_replies(void) {
  for (int r = 0; r < kReplies; ++r) {
    const size_t head = strlen(kHeads[r]), tail = strlen(kTails[r]);
    memcpy(replies[r].text, kHeads[r], head);
    memcpy(replies[r].text + head + kDateSize, kTails[r], tail);
    replies[r].date = head;
    replies[r].size = head + kDateSize + tail;
  }
  refresh_date();
}

// The bytes of a request that came in parts, kept until the rest arrives; NULL for nearly every
// connection, and the slots of those are never written, so they take no memory.
struct Held {
  size_t size;
  char data[];
};
static struct Held* held[kMaxFd];

static char input[kRequestLimit + 65536];
static char output[65536];

// The length of the whole request at `p` (header section and body) and its reply; 0 when it is
// not whole yet, -1 when it cannot be: a header section or a body over the limit.
static long request_length(const char* p, size_t n, enum Reply* reply) {
  const char* end = memmem(p, n, "\r\n\r\n", 4);
  if (end == NULL) return n > kRequestLimit ? -1 : 0;
  const size_t head = (size_t)(end - p) + 4;
  const char* path = memchr(p, ' ', head);
  if (path == NULL) return -1;
  ++path;
  const size_t left = head - (size_t)(path - p);
  *reply = kNotFound;
  if (left > 10 && memcmp(path, "/v1/hello ", 10) == 0)
    *reply = kHello;
  else if (left > 9 && memcmp(path, "/v1/read ", 9) == 0)
    *reply = kConsent;
  else if (left > 9 && memcmp(path, "/v1/sign ", 9) == 0)
    *reply = kBadBody;
  size_t body = 0;
  for (const char* line = memchr(p, '\n', head); line != NULL && line + 1 < end;
       line = memchr(line + 1, '\n', (size_t)(end - line) - 1)) {
    if (strncasecmp(line + 1, "content-length:", 15) == 0) {
      const char* digit = line + 16;
      while (*digit == ' ' || *digit == '\t') ++digit;
      for (; *digit >= '0' && *digit <= '9' && body <= kRequestLimit; ++digit)
        body = body * 10 + (size_t)(*digit - '0');
      break;
    }
  }
  if (body > kRequestLimit) return -1;
  return (long)(head + body);
}

// Writes a slot only when it holds something, so that the slots of the other connections stay
// untouched pages.
static void let_go(int fd) {
  if (held[fd] == NULL) return;
  free(held[fd]);
  held[fd] = NULL;
}

static void drop(int fd) {
  let_go(fd);
  close(fd);
}

// One receive, the replies to every whole request in it in one send, the rest kept.
static void serve(int fd) {
  size_t have = 0;
  if (held[fd] != NULL) {
    have = held[fd]->size;
    memcpy(input, held[fd]->data, have);
  }
  const ssize_t got = recv(fd, input + have, sizeof input - have, 0);
  if (got <= 0) {
    if (got < 0 && errno == EAGAIN) return;
    drop(fd);
    return;
  }
  have += (size_t)got;
  size_t used = 0, out = 0;
  for (;;) {
    enum Reply reply;
    const long length = request_length(input + used, have - used, &reply);
    if (length < 0) {
      drop(fd);
      return;
    }
    if (length == 0 || (size_t)length > have - used) break;
    used += (size_t)length;
    if (out + replies[reply].size > sizeof output) {
      if (send(fd, output, out, MSG_NOSIGNAL) != (ssize_t)out) {
        drop(fd);
        return;
      }
      out = 0;
    }
    memcpy(output + out, replies[reply].text, replies[reply].size);
    out += replies[reply].size;
    if (reply == kNotFound) {
      send(fd, output, out, MSG_NOSIGNAL);
      drop(fd);
      return;
    }
  }
  if (out > 0 && send(fd, output, out, MSG_NOSIGNAL) != (ssize_t)out) {
    drop(fd);
    return;
  }
  const size_t rest = have - used;
  if (rest == 0) {
    let_go(fd);
    return;
  }
  struct Held* kept = realloc(held[fd], sizeof *kept + rest);
  if (kept == NULL) {
    drop(fd);
    return;
  }
  kept->size = rest;
  memmove(kept->data, input + used, rest);
  held[fd] = kept;
}

static int fail(const char* why) {
  const ssize_t written = write(2, why, strlen(why));
  (void)written;
  return 1;
}

int main(int argc, char** argv) {
  uint16_t port = 0;
  for (const char* digit = argc == 2 ? argv[1] : ""; *digit >= '0' && *digit <= '9'; ++digit)
    port = (uint16_t)(port * 10 + (*digit - '0'));
  if (port == 0) return fail("usage: oskel-floor PORT\n");
  // A thousand connections and the bench's clients need more than the usual soft limit.
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max < kMaxFd ? limit.rlim_max : kMaxFd;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  make_replies();
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int one = 1;
  struct sockaddr_in address = {.sin_family = AF_INET,
                                .sin_port = htons(port),
                                .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, SOMAXCONN) != 0)
    return fail("oskel-floor: cannot listen on the port\n");
  const int poller = epoll_create1(0);
  struct epoll_event event = {.events = EPOLLIN, .data.fd = listener};
  if (poller < 0 || epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event) != 0)
    return fail("oskel-floor: no epoll\n");
  struct epoll_event ready[kEvents];
  for (;;) {
    const int count = epoll_wait(poller, ready, kEvents, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail("oskel-floor: epoll_wait failed\n");
    }
    refresh_date();
    for (int i = 0; i < count; ++i) {
      const int fd = ready[i].data.fd;
      if (fd != listener) {
        serve(fd);
        continue;
      }
      // The whole accept queue at once: a thousand clients connecting together cost one wait.
      int client;
      while ((client = accept4(listener, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
        struct epoll_event in = {.events = EPOLLIN, .data.fd = client};
        if (client >= kMaxFd || epoll_ctl(poller, EPOLL_CTL_ADD, client, &in) != 0) close(client);
      }
    }
  }
}
