/* The job floor: the agent's whole job per sample done the cheapest way in C, so that the
 * agent's cost can be set against the least any program doing the same job would pay.
 *
 *   job_floor INTERVAL HOST PORT CA_FILE TOKEN
 *
 * Once, at start: a TCP connection to HOST:PORT (HOST a numeric address), TLS 1.3 verifying the
 * server's certificate against CA_FILE alone and for HOST, and the WebSocket upgrade
 * (GET /agent, subprotocol orwen.v1, "Authorization: Bearer TOKEN", offering plain
 * permessage-deflate as the agent does). The connection stays open for the whole run.
 *
 * Then one sample every INTERVAL seconds on a fixed grid, until killed or the connection fails:
 *   - the kernel reads of bench/floor.c: /proc/stat, /proc/meminfo, sysinfo, /proc/vmstat,
 *     statfs("/"), /proc/net/dev, /proc/loadavg, each file read to the end into a fixed buffer;
 *   - a minimal parse of what the agent sends: the processor times (first line of /proc/stat),
 *     MemTotal and MemAvailable, swap and uptime from sysinfo, the root file system, rx/tx
 *     bytes of each interface (the agent's default exclusions, sorted by name), the three
 *     load averages. /proc/vmstat is read, as the agent reads it, but nothing in it is sent;
 *   - a "metrics" JSON object with the agent's members in the agent's order, written with
 *     snprintf into a fixed buffer (floats rounded to 2 decimals, printed in their shortest form);
 *   - raw deflate with context takeover (zlib, the level and memory level the agent's deflate
 *     uses), Z_SYNC_FLUSH, the trailing 00 00 ff ff dropped;
 *   - one masked WebSocket frame (FIN, RSV1, text) written with one SSL_write;
 *   - clock_nanosleep to the next slot: one wake-up per sample.
 * Nothing is read from the connection after the upgrade (the panel sends nothing more); a
 * failed write ends the program with a message.
 *
 * Build: cc -O2 -Wall -Wextra -o job_floor job_floor.c -lssl -lcrypto -lz
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#define MAX_IFACES 64 /* the agent reports at most this many interfaces */
#define FILE_BUF (64 * 1024)
#define JSON_BUF 16384

/* The agent's deflate settings: compression level 8, memory level 4, a 2^15 window. */
#define DEFLATE_LEVEL 8
#define DEFLATE_MEM_LEVEL 4

static const char *prog = "job_floor";

static _Noreturn void die(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

static _Noreturn void die(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "%s: ", prog);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
  exit(1);
}

/* The first OpenSSL error on the queue, as text ("" when there is none). */
static const char *ssl_error_text(void) {
  static char text[256];
  unsigned long e = ERR_get_error();
  if (e == 0) return "";
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

/* ---- the reads -------------------------------------------------------------------------- */

static char stat_buf[FILE_BUF], meminfo_buf[FILE_BUF], vmstat_buf[FILE_BUF],
    netdev_buf[FILE_BUF], loadavg_buf[4096];

/* Reads a file to the end; what does not fit in buf is read and dropped. Returns the length
 * kept, NUL-terminated. */
static size_t read_file(const char *path, char *buf, size_t cap) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("%s: %s", path, strerror(errno));
  size_t len = 0;
  for (;;) {
    char *at = buf + len;
    size_t room = cap - 1 - len;
    char spill[4096];
    if (room == 0) at = spill, room = sizeof spill;
    ssize_t n = read(fd, at, room);
    if (n < 0) die("%s: %s", path, strerror(errno));
    if (n == 0) break;
    if (at != spill) len += (size_t)n;
  }
  close(fd);
  buf[len] = '\0';
  return len;
}

/* ---- the parse -------------------------------------------------------------------------- */

struct cpu_times {
  unsigned long long busy, total;
};

struct iface {
  char name[32];
  unsigned long long rx, tx;
};

struct sample {
  int have_cpu;
  double cpu_percent;
  unsigned long long mem_total, mem_used, swap_total, swap_used;
  double load[3];
  unsigned long long disk_total, disk_used, disk_free, uptime;
  struct iface ifaces[MAX_IFACES];
  int n_ifaces;
};

/* Rounds a value that is not negative to 2 decimals, half away from zero (as the agent does),
 * without libm. */
static double round2(double v) { return (double)(unsigned long long)(v * 100 + 0.5) / 100; }

/* The first line: cpu user nice system idle iowait irq softirq steal ... (clock ticks). */
static struct cpu_times parse_cpu(const char *text) {
  struct cpu_times t = {0, 0};
  if (strncmp(text, "cpu ", 4) != 0) die("/proc/stat: no cpu line");
  const char *p = text + 4;
  unsigned long long f[8] = {0};
  for (int i = 0; i < 8; i++) {
    char *end;
    f[i] = strtoull(p, &end, 10);
    if (end == p) break;
    p = end;
  }
  for (int i = 0; i < 8; i++) t.total += f[i];
  t.busy = t.total - f[3] - f[4]; /* less idle and iowait */
  return t;
}

/* MemTotal and MemAvailable, in bytes. */
static void parse_meminfo(const char *text, struct sample *s) {
  unsigned long long total = 0, available = 0;
  int found = 0;
  for (const char *line = text; *line && found < 2;) {
    if (strncmp(line, "MemTotal:", 9) == 0) {
      total = strtoull(line + 9, NULL, 10) * 1024;
      found++;
    } else if (strncmp(line, "MemAvailable:", 13) == 0) {
      available = strtoull(line + 13, NULL, 10) * 1024;
      found++;
    }
    const char *nl = strchr(line, '\n');
    if (nl == NULL) break;
    line = nl + 1;
  }
  if (found < 2) die("/proc/meminfo: no MemTotal or MemAvailable");
  s->mem_total = total;
  s->mem_used = available < total ? total - available : 0;
}

/* The agent's default exclusions: loopback and the virtual interfaces of containers, bridges
 * and tunnels. */
static int excluded(const char *name) {
  static const char *const prefixes[] = {"docker", "veth", "br-",  "cni",   "flannel",
                                         "cali",   "kube-", "virbr", "vnet", "tun",
                                         "tap",    "wg",   "tailscale", "zt", "dummy"};
  if (strcmp(name, "lo") == 0) return 1;
  for (size_t i = 0; i < sizeof prefixes / sizeof prefixes[0]; i++) {
    if (strncmp(name, prefixes[i], strlen(prefixes[i])) == 0) return 1;
  }
  return 0;
}

/* Two header lines, then "name: rx_bytes ... (8 receive fields) tx_bytes ...". Kept sorted by
 * name (byte order), at most MAX_IFACES. */
static void parse_netdev(char *text, struct sample *s) {
  s->n_ifaces = 0;
  char *line = text;
  for (int skip = 0; skip < 2 && line; skip++) {
    line = strchr(line, '\n');
    if (line) line++;
  }
  while (line && *line) {
    char *nl = strchr(line, '\n');
    if (nl) *nl = '\0';
    char *colon = strchr(line, ':');
    if (colon) {
      char *name = line;
      while (*name == ' ') name++;
      *colon = '\0';
      size_t len = strlen(name);
      if (len > 0 && len < sizeof s->ifaces[0].name && !excluded(name)) {
        char *p = colon + 1;
        unsigned long long f[9];
        for (int i = 0; i < 9; i++) f[i] = strtoull(p, &p, 10);
        struct iface v;
        memcpy(v.name, name, len + 1);
        v.rx = f[0];
        v.tx = f[8];
        /* Insertion into the sorted list; past MAX_IFACES only smaller names get in. */
        int at = s->n_ifaces;
        while (at > 0 && strcmp(s->ifaces[at - 1].name, v.name) > 0) at--;
        if (at < MAX_IFACES) {
          int n = s->n_ifaces < MAX_IFACES ? s->n_ifaces : MAX_IFACES - 1;
          memmove(&s->ifaces[at + 1], &s->ifaces[at], (size_t)(n - at) * sizeof v);
          s->ifaces[at] = v;
          if (s->n_ifaces < MAX_IFACES) s->n_ifaces++;
        }
      }
    }
    line = nl ? nl + 1 : NULL;
  }
}

static void parse_loadavg(const char *text, struct sample *s) {
  const char *p = text;
  for (int i = 0; i < 3; i++) {
    char *end;
    double v = strtod(p, &end);
    if (end == p) die("/proc/loadavg: fewer than three load averages");
    s->load[i] = round2(v < 0 ? 0 : v);
    p = end;
  }
}

static struct cpu_times prev_cpu;
static int have_prev_cpu;

static void take_sample(struct sample *s) {
  struct sysinfo si;
  struct statfs fs;
  read_file("/proc/stat", stat_buf, sizeof stat_buf);
  read_file("/proc/meminfo", meminfo_buf, sizeof meminfo_buf);
  if (sysinfo(&si) != 0) die("sysinfo: %s", strerror(errno));
  read_file("/proc/vmstat", vmstat_buf, sizeof vmstat_buf);
  if (statfs("/", &fs) != 0) die("statfs /: %s", strerror(errno));
  read_file("/proc/net/dev", netdev_buf, sizeof netdev_buf);
  read_file("/proc/loadavg", loadavg_buf, sizeof loadavg_buf);

  /* Processor use since the previous sample; none on the first. */
  struct cpu_times cur = parse_cpu(stat_buf);
  s->have_cpu = 0;
  if (have_prev_cpu && cur.total > prev_cpu.total) {
    double pct = (double)(cur.busy - prev_cpu.busy) / (double)(cur.total - prev_cpu.total) * 100;
    s->cpu_percent = round2(pct < 0 ? 0 : pct > 100 ? 100 : pct);
    s->have_cpu = 1;
  }
  prev_cpu = cur;
  have_prev_cpu = 1;

  parse_meminfo(meminfo_buf, s);
  unsigned long long unit = si.mem_unit ? si.mem_unit : 1;
  s->swap_total = (unsigned long long)si.totalswap * unit;
  unsigned long long swap_free = (unsigned long long)si.freeswap * unit;
  s->swap_used = s->swap_total >= swap_free ? s->swap_total - swap_free : 0;
  s->uptime = (unsigned long long)si.uptime;

  unsigned long long bsize = (unsigned long long)fs.f_bsize;
  s->disk_total = bsize * fs.f_blocks;
  s->disk_free = bsize * fs.f_bavail;
  s->disk_used = bsize * (fs.f_blocks >= fs.f_bfree ? fs.f_blocks - fs.f_bfree : 0);

  parse_netdev(netdev_buf, s);
  parse_loadavg(loadavg_buf, s);
}

/* ---- the message ------------------------------------------------------------------------ */

/* A value already rounded to 2 decimals, in its shortest form: 3.5, 12, 0.25. */
static const char *short2(char *out, size_t cap, double v) {
  int n = snprintf(out, cap, "%.2f", v);
  while (n > 0 && out[n - 1] == '0') out[--n] = '\0';
  if (n > 0 && out[n - 1] == '.') out[--n] = '\0';
  return out;
}

/* Appends with snprintf, dying if the fixed buffer is too small. */
#define APPEND(buf, len, ...)                                                 \
  do {                                                                        \
    int n_ = snprintf((buf) + (len), sizeof(buf) - (len), __VA_ARGS__);       \
    if (n_ < 0 || (size_t)n_ >= sizeof(buf) - (len)) die("message too long"); \
    (len) += (size_t)n_;                                                      \
  } while (0)

/* The frame header (at most 14 bytes) goes in front of the payload, in the same buffer. */
#define HEADER_ROOM 14
static char json[JSON_BUF];
static unsigned char frame[HEADER_ROOM + JSON_BUF + 64];

static size_t encode(const struct sample *s, long long ts, long long mono_ms) {
  size_t len = 0;
  char a[32], b[32], c[32];
  APPEND(json, len, "{\"type\":\"metrics\",\"ts\":%lld,\"mono_ms\":%lld", ts, mono_ms);
  if (s->have_cpu) APPEND(json, len, ",\"cpu_percent\":%s", short2(a, sizeof a, s->cpu_percent));
  APPEND(json, len,
         ",\"mem_total\":%llu,\"mem_used\":%llu,\"swap_total\":%llu,\"swap_used\":%llu"
         ",\"load1\":%s,\"load5\":%s,\"load15\":%s"
         ",\"disk_total\":%llu,\"disk_used\":%llu,\"disk_free\":%llu",
         s->mem_total, s->mem_used, s->swap_total, s->swap_used, short2(a, sizeof a, s->load[0]),
         short2(b, sizeof b, s->load[1]), short2(c, sizeof c, s->load[2]), s->disk_total,
         s->disk_used, s->disk_free);
  if (s->n_ifaces > 0) {
    /* Interface names come from the kernel: printable, no quotes or backslashes to escape. */
    APPEND(json, len, ",\"net\":{");
    for (int i = 0; i < s->n_ifaces; i++) {
      APPEND(json, len, "%s\"%s\":{\"rx\":%llu,\"tx\":%llu}", i ? "," : "", s->ifaces[i].name,
             s->ifaces[i].rx, s->ifaces[i].tx);
    }
    APPEND(json, len, "}");
  }
  APPEND(json, len, ",\"uptime\":%llu}", s->uptime);
  return len;
}

/* ---- the connection --------------------------------------------------------------------- */

static z_stream zs;
static int no_context_takeover;

/* Deflates the message into frame + HEADER_ROOM and puts the masked frame's header in front.
 * Returns where the frame starts and its length in *out_len. */
static unsigned char *make_frame(const char *msg, size_t msg_len, size_t *out_len) {
  unsigned char *payload = frame + HEADER_ROOM;
  size_t cap = sizeof frame - HEADER_ROOM;
  zs.next_in = (Bytef *)msg;
  zs.avail_in = (uInt)msg_len;
  zs.next_out = payload;
  zs.avail_out = (uInt)cap;
  int rc = deflate(&zs, Z_SYNC_FLUSH);
  if (rc != Z_OK || zs.avail_in != 0 || zs.avail_out == 0) die("deflate failed (%d)", rc);
  size_t n = cap - zs.avail_out;
  /* A sync flush ends with an empty stored block, 00 00 ff ff, which the receiver puts back. */
  if (n < 4 || memcmp(payload + n - 4, "\x00\x00\xff\xff", 4) != 0)
    die("deflate output does not end with a sync flush");
  n -= 4;
  if (no_context_takeover && deflateReset(&zs) != Z_OK) die("deflateReset failed");

  /* Masking keys come from OpenSSL's generator, a pool of them at a time: one call per frame
   * would cost more than the masking itself. */
  static unsigned char pool[1024];
  static size_t used = sizeof pool;
  if (used == sizeof pool) {
    if (RAND_bytes(pool, sizeof pool) != 1) die("RAND_bytes: %s", ssl_error_text());
    used = 0;
  }
  unsigned char mask[4];
  memcpy(mask, pool + used, sizeof mask);
  used += sizeof mask;
  for (size_t i = 0; i < n; i++) payload[i] ^= mask[i & 3];

  unsigned char head[HEADER_ROOM];
  size_t h = 0;
  head[h++] = 0x80 | 0x40 | 0x1; /* FIN, RSV1 (compressed), text */
  if (n < 126) {
    head[h++] = (unsigned char)(0x80 | n);
  } else if (n <= 0xffff) {
    head[h++] = 0x80 | 126;
    head[h++] = (unsigned char)(n >> 8);
    head[h++] = (unsigned char)n;
  } else {
    head[h++] = 0x80 | 127;
    for (int i = 7; i >= 0; i--) head[h++] = (unsigned char)((uint64_t)n >> (8 * i));
  }
  memcpy(head + h, mask, 4);
  h += 4;
  unsigned char *start = payload - h;
  memcpy(start, head, h);
  *out_len = h + n;
  return start;
}

static void ssl_write_all(SSL *ssl, const void *data, size_t len, const char *what) {
  size_t written;
  errno = 0;
  if (SSL_write_ex(ssl, data, len, &written) != 1 || written != len) {
    int e = errno;
    const char *text = ssl_error_text();
    die("writing %s to the panel: %s (did the panel stop?)", what,
        *text ? text : e ? strerror(e) : "the connection was closed");
  }
}

/* The value of a response header (name without the colon), or NULL. head is NUL-terminated. */
static const char *header_value(const char *head, const char *name, char *out, size_t cap) {
  size_t nlen = strlen(name);
  for (const char *line = strstr(head, "\r\n"); line; line = strstr(line, "\r\n")) {
    line += 2;
    if (strncasecmp(line, name, nlen) == 0 && line[nlen] == ':') {
      const char *v = line + nlen + 1;
      while (*v == ' ' || *v == '\t') v++;
      const char *end = strstr(v, "\r\n");
      size_t len = end ? (size_t)(end - v) : strlen(v);
      while (len > 0 && (v[len - 1] == ' ' || v[len - 1] == '\t')) len--;
      if (len >= cap) len = cap - 1;
      memcpy(out, v, len);
      out[len] = '\0';
      return out;
    }
  }
  return NULL;
}

/* Reads the server's permessage-deflate answer: the window our side may use and whether it
 * must compress each message on its own. Returns the window bits. */
static int deflate_answer(const char *value) {
  if (strncasecmp(value, "permessage-deflate", 18) != 0 ||
      (value[18] != '\0' && value[18] != ';' && value[18] != ' '))
    die("the panel selected an extension other than permessage-deflate: %s", value);
  int bits = 15;
  for (const char *p = strchr(value, ';'); p; p = strchr(p + 1, ';')) {
    const char *q = p + 1;
    while (*q == ' ') q++;
    if (strncasecmp(q, "client_no_context_takeover", 26) == 0) {
      no_context_takeover = 1;
    } else if (strncasecmp(q, "client_max_window_bits", 22) == 0 && q[22] == '=') {
      const char *v = q + 23;
      if (*v == '"') v++;
      bits = atoi(v);
      /* zlib's raw deflate takes windows of 2^9 to 2^15. */
      if (bits < 9 || bits > 15) die("the panel asked for a deflate window of %d bits", bits);
    }
  }
  return bits;
}

static SSL *connect_panel(const char *host, const char *port_text, const char *ca_file,
                          const char *token) {
  struct sockaddr_in addr = {.sin_family = AF_INET};
  long port = strtol(port_text, NULL, 10);
  if (port <= 0 || port > 65535) die("invalid port %s", port_text);
  addr.sin_port = htons((uint16_t)port);
  if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) die("HOST must be an IPv4 address: %s", host);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket: %s", strerror(errno));
  if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0)
    die("connecting to %s:%s: %s (is the panel running?)", host, port_text, strerror(errno));
  int one = 1;
  /* Each message is written whole; its last segment need not wait. */
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == NULL) die("SSL_CTX_new: %s", ssl_error_text());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  if (SSL_CTX_load_verify_locations(ctx, ca_file, NULL) != 1)
    die("loading the CA %s: %s", ca_file, ssl_error_text());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
  SSL *ssl = SSL_new(ctx);
  if (ssl == NULL) die("SSL_new: %s", ssl_error_text());
  SSL_CTX_free(ctx); /* the SSL holds its own reference */
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) != 1)
    die("cannot verify for %s", host);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) {
    long verify = SSL_get_verify_result(ssl);
    const char *text = ssl_error_text();
    die("TLS handshake with %s:%s failed: %s%s%s", host, port_text,
        verify != X509_V_OK ? X509_verify_cert_error_string(verify) : "",
        verify != X509_V_OK && *text ? "; " : "", text);
  }

  unsigned char nonce[16];
  char key[32];
  if (RAND_bytes(nonce, sizeof nonce) != 1) die("RAND_bytes: %s", ssl_error_text());
  EVP_EncodeBlock((unsigned char *)key, nonce, sizeof nonce);
  char req[1024];
  int n = snprintf(req, sizeof req,
                   "GET /agent HTTP/1.1\r\n"
                   "Host: %s:%s\r\n"
                   "Upgrade: websocket\r\n"
                   "Connection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\n"
                   "Sec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Protocol: orwen.v1\r\n"
                   "Sec-WebSocket-Extensions: permessage-deflate\r\n"
                   "Authorization: Bearer %s\r\n"
                   "\r\n",
                   host, port_text, key, token);
  if (n < 0 || (size_t)n >= sizeof req) die("the upgrade request is too long");
  ssl_write_all(ssl, req, (size_t)n, "the upgrade request");

  char head[8192];
  size_t len = 0;
  while (len < sizeof head - 1) {
    size_t got;
    if (SSL_read_ex(ssl, head + len, sizeof head - 1 - len, &got) != 1)
      die("the panel closed the connection during the upgrade: %s", ssl_error_text());
    len += got;
    head[len] = '\0';
    if (strstr(head, "\r\n\r\n")) break;
  }
  char *end = strstr(head, "\r\n\r\n");
  if (end == NULL) die("the panel's upgrade answer is too long");
  if (end + 4 != head + len) die("the panel sent data after its upgrade answer");
  end[2] = '\0'; /* keep the last header's CRLF for header_value */
  if (strncmp(head, "HTTP/1.1 101", 12) != 0) {
    char *eol = strstr(head, "\r\n");
    if (eol) *eol = '\0';
    die("the panel refused the upgrade: %s", head);
  }

  /* Sec-WebSocket-Accept must be base64(SHA-1(key + the protocol's GUID)). */
  char want[64], got[64], ext[256], proto[64];
  unsigned char digest[SHA_DIGEST_LENGTH];
  char keyed[128];
  snprintf(keyed, sizeof keyed, "%s258EAFA5-E914-47DA-95CA-C5AB0DC85B11", key);
  SHA1((const unsigned char *)keyed, strlen(keyed), digest);
  EVP_EncodeBlock((unsigned char *)want, digest, SHA_DIGEST_LENGTH);
  if (!header_value(head, "Sec-WebSocket-Accept", got, sizeof got) || strcmp(got, want) != 0)
    die("the panel's Sec-WebSocket-Accept is wrong");
  if (!header_value(head, "Sec-WebSocket-Protocol", proto, sizeof proto) ||
      strcmp(proto, "orwen.v1") != 0)
    die("the panel did not select the orwen.v1 subprotocol");
  if (!header_value(head, "Sec-WebSocket-Extensions", ext, sizeof ext))
    die("the panel did not agree to permessage-deflate");
  int bits = deflate_answer(ext);
  if (deflateInit2(&zs, DEFLATE_LEVEL, Z_DEFLATED, -bits, DEFLATE_MEM_LEVEL,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    die("deflateInit2 failed");
  return ssl;
}

static long long ns_of(const struct timespec *t) {
  return (long long)t->tv_sec * 1000000000LL + t->tv_nsec;
}

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: job_floor INTERVAL HOST PORT CA_FILE TOKEN\n");
    return 2;
  }
  long interval = strtol(argv[1], NULL, 10);
  if (interval <= 0) die("invalid INTERVAL %s", argv[1]);
  /* A closed connection shows as a failed write, not as a signal. */
  signal(SIGPIPE, SIG_IGN);
  SSL *ssl = connect_panel(argv[2], argv[3], argv[4], argv[5]);

  struct timespec start, next, wall;
  if (clock_gettime(CLOCK_MONOTONIC, &start) != 0) die("clock_gettime: %s", strerror(errno));
  next = start;
  static struct sample s;
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    clock_gettime(CLOCK_REALTIME, &wall);
    take_sample(&s);
    size_t len = encode(&s, (long long)wall.tv_sec, (ns_of(&now) - ns_of(&start)) / 1000000);
    size_t frame_len;
    unsigned char *f = make_frame(json, len, &frame_len);
    ssl_write_all(ssl, f, frame_len, "a sample");

    next.tv_sec += interval;
    int rc;
    while ((rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL)) == EINTR) {
    }
    if (rc != 0) die("clock_nanosleep: %s", strerror(rc));
  }
}
