#include "collect/collector.hpp"

#include <algorithm>
#include <cmath>

#include "protocol/ifacefilter.hpp"

namespace orwen::collect {

using base::Context;
using base::Duration;
using base::MonoTime;

namespace {

Options WithDefaults(Options opts) {
  if (opts.timeout <= Duration::zero()) opts.timeout = kDefaultTimeout;
  if (opts.logger == nullptr) opts.logger = &base::DefaultLogger();
  return opts;
}

// A load average as sent: negative becomes 0, then 2 decimals.
double LoadValue(double v) { return Round2(std::max(v, 0.0)); }

}  // namespace

CpuSplit Split(const CpuTimes& t) {
  const double total = t.user + t.system + t.idle + t.nice + t.iowait + t.irq + t.softirq + t.steal;
  return {total - t.idle - t.iowait, total};
}

double Round2(double v) { return std::round(v * 100) / 100; }

MonoTime NextTick(MonoTime start, Duration interval, MonoTime now) {
  if (now < start) return start + interval;
  const auto k = (now - start) / interval + 1;
  return start + k * interval;
}

Collector::Collector(Options opts, base::Clock clock, Sources src)
    : opts_(WithDefaults(std::move(opts))),
      now_(std::move(clock)),
      started_(now_()),
      cpu_("cpu", std::move(src.cpu_times), opts_.timeout, opts_.logger, now_),
      mem_("mem", std::move(src.mem), opts_.timeout, opts_.logger, now_),
      swap_("swap", std::move(src.swap), opts_.timeout, opts_.logger, now_),
      disk_("disk", std::move(src.disk), opts_.timeout, opts_.logger, now_),
      net_("net", std::move(src.net), opts_.timeout, opts_.logger, now_),
      load_("load", std::move(src.load), opts_.timeout, opts_.logger, now_),
      uptime_("uptime", std::move(src.uptime), opts_.timeout, opts_.logger, now_),
      host_("host", std::move(src.host), opts_.timeout, opts_.logger, now_) {}

std::unique_ptr<Collector> Collector::NewWith(Options opts, base::Clock clock, Sources src) {
  return std::unique_ptr<Collector>(
      new Collector(std::move(opts), std::move(clock), std::move(src)));
}

void Collector::Run(const Context& ctx, const std::function<void(protocol::Metrics)>& send) {
  const Duration interval = opts_.interval;
  if (interval <= Duration::zero()) {
    // No grid can be built on it; sampling without pause would spin. Wait for the end instead.
    ctx.Wait();
    return;
  }
  const MonoTime start = std::chrono::steady_clock::now();
  MonoTime due = start + interval;
  while (!ctx.WaitUntil(due)) {
    const MonoTime taken = std::chrono::steady_clock::now();
    send(Metrics(ctx));
    due = NextTick(start, interval, taken);
  }
}

protocol::Metrics Collector::Metrics(const Context& ctx) {
  const base::Time t = now_();
  protocol::Metrics m;
  m.ts = std::chrono::floor<std::chrono::seconds>(t.wall.time_since_epoch()).count();
  m.mono_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Since(t, started_)).count();

  // All seven sources run at once; each wait below is bounded by its own call's time limit.
  auto cpu = cpu_.begin(ctx);
  auto mem = mem_.begin(ctx);
  auto swap = swap_.begin(ctx);
  auto disk = disk_.begin(ctx);
  auto net = net_.begin(ctx);
  auto load = load_.begin(ctx);
  auto uptime = uptime_.begin(ctx);

  if (auto v = cpu_.finish(std::move(cpu))) m.cpu_percent = CpuPercent(*v);
  if (auto v = mem_.finish(std::move(mem))) {
    m.mem_total = v->total;
    m.mem_used = v->available < v->total ? v->total - v->available : 0;
  }
  if (auto v = swap_.finish(std::move(swap))) {
    m.swap_total = v->total;
    m.swap_used = std::min(v->used, v->total);
  }
  if (auto v = disk_.finish(std::move(disk))) {
    m.disk_total = v->total;
    m.disk_used = std::min(v->used, v->total);
    m.disk_free = std::min(v->free, v->total);
  }
  if (auto v = net_.finish(std::move(net))) m.net = FilterNet(std::move(*v));
  if (auto v = load_.finish(std::move(load))) {
    // A value that is not a number cannot be written as JSON; leave the triple out.
    if (std::isfinite(v->load1) && std::isfinite(v->load5) && std::isfinite(v->load15)) {
      m.load1 = LoadValue(v->load1);
      m.load5 = LoadValue(v->load5);
      m.load15 = LoadValue(v->load15);
    }
  }
  if (auto v = uptime_.finish(std::move(uptime))) m.uptime = *v;
  return m;
}

protocol::HostInfo Collector::HostInfo(const Context& ctx) {
  protocol::HostInfo h;
  h.agent_version = opts_.version;
  h.interval_ms = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.interval).count();
  if (auto v = host_.get(ctx)) {
    h.hostname = std::move(v->hostname);
    h.os = std::move(v->os);
    h.platform = std::move(v->platform);
    h.platform_version = std::move(v->platform_version);
    h.kernel = std::move(v->kernel);
    h.arch = std::move(v->arch);
    h.cpu_model = std::move(v->cpu_model);
    h.cpu_cores = v->cpu_cores;
  }
  h.Normalize();
  return h;
}

std::optional<double> Collector::CpuPercent(const CpuTimes& cur) {
  std::optional<CpuTimes> prev;
  {
    std::lock_guard lock(mu_);
    prev = std::exchange(prev_cpu_, cur);
  }
  if (!prev) return std::nullopt;
  const CpuSplit a = Split(*prev);
  const CpuSplit b = Split(cur);
  const double dt = b.total - a.total;
  if (!(dt > 0)) return std::nullopt;  // also refuses a NaN difference
  const double pct = (b.busy - a.busy) / dt * 100;
  // A NaN or infinite reading cannot be reported (nor written as JSON).
  if (!std::isfinite(pct)) return std::nullopt;
  return Round2(std::min(std::max(pct, 0.0), 100.0));
}

std::optional<std::map<std::string, protocol::NetCounters>> Collector::FilterNet(
    std::vector<NetStat> list) {
  std::erase_if(list, [this](const NetStat& s) {
    return s.name.empty() || protocol::ifacefilter::Match(opts_.iface_exclude, s.name);
  });
  if (list.size() > protocol::kMaxInterfaces) {
    const std::size_t found = list.size();
    // Only the first MaxInterfaces of the sorted order are kept, so only they need sorting.
    // std::string compares its bytes as unsigned char: byte-wise order.
    std::partial_sort(list.begin(), list.begin() + protocol::kMaxInterfaces, list.end(),
                      [](const NetStat& a, const NetStat& b) { return a.name < b.name; });
    list.resize(protocol::kMaxInterfaces);
    WarnCapped(found);
  }
  if (list.empty()) return std::nullopt;
  std::map<std::string, protocol::NetCounters> out;
  for (NetStat& s : list) {
    out.insert_or_assign(std::move(s.name), protocol::NetCounters{s.rx, s.tx});
  }
  return out;
}

void Collector::WarnCapped(std::size_t found) {
  std::lock_guard lock(mu_);
  if (capped_) return;
  capped_ = true;
  opts_.logger->Warn("too many network interfaces, reporting only some",
                     {{"found", found}, {"reported", protocol::kMaxInterfaces}});
}

}  // namespace orwen::collect
