#include "collect/collector.hpp"

#include <algorithm>
#include <cmath>

#include "protocol/ifacefilter.hpp"

namespace orwen::collect {

using base::Context;
using base::Duration;
using base::MonoTime;

namespace {

Options withDefaults(Options opts) {
  if (opts.Timeout <= Duration::zero()) opts.Timeout = DefaultTimeout;
  if (opts.Logger == nullptr) opts.Logger = &base::DefaultLogger();
  return opts;
}

// A load average as sent: negative becomes 0, then 2 decimals.
double loadValue(double v) { return round2(std::max(v, 0.0)); }

}  // namespace

cpuSplit split(const cpuTimes& t) {
  const double total =
      t.User + t.System + t.Idle + t.Nice + t.Iowait + t.Irq + t.Softirq + t.Steal;
  return {total - t.Idle - t.Iowait, total};
}

double round2(double v) { return std::round(v * 100) / 100; }

MonoTime nextTick(MonoTime start, Duration interval, MonoTime now) {
  if (now < start) return start + interval;
  const auto k = (now - start) / interval + 1;
  return start + k * interval;
}

Collector::Collector(Options opts, base::Clock clock, sources src)
    : opts_(withDefaults(std::move(opts))),
      now_(std::move(clock)),
      started_(now_()),
      cpu_("cpu", std::move(src.cpuTimes), opts_.Timeout, opts_.Logger, now_),
      mem_("mem", std::move(src.mem), opts_.Timeout, opts_.Logger, now_),
      swap_("swap", std::move(src.swap), opts_.Timeout, opts_.Logger, now_),
      disk_("disk", std::move(src.disk), opts_.Timeout, opts_.Logger, now_),
      net_("net", std::move(src.net), opts_.Timeout, opts_.Logger, now_),
      load_("load", std::move(src.load), opts_.Timeout, opts_.Logger, now_),
      uptime_("uptime", std::move(src.uptime), opts_.Timeout, opts_.Logger, now_),
      host_("host", std::move(src.host), opts_.Timeout, opts_.Logger, now_) {}

std::unique_ptr<Collector> Collector::newWith(Options opts, base::Clock clock,
                                              sources src) {
  return std::unique_ptr<Collector>(new Collector(std::move(opts), std::move(clock),
                                                  std::move(src)));
}

void Collector::Run(const Context& ctx, const std::function<void(protocol::Metrics)>& send) {
  const Duration interval = opts_.Interval;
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
    due = nextTick(start, interval, taken);
  }
}

protocol::Metrics Collector::Metrics(const Context& ctx) {
  const base::Time t = now_();
  protocol::Metrics m;
  m.TS = std::chrono::floor<std::chrono::seconds>(t.wall.time_since_epoch()).count();
  m.MonoMS = std::chrono::duration_cast<std::chrono::milliseconds>(Since(t, started_)).count();

  // All seven sources run at once; each wait below is bounded by its own call's time limit.
  auto cpu = cpu_.begin(ctx);
  auto mem = mem_.begin(ctx);
  auto swap = swap_.begin(ctx);
  auto disk = disk_.begin(ctx);
  auto net = net_.begin(ctx);
  auto load = load_.begin(ctx);
  auto uptime = uptime_.begin(ctx);

  if (auto v = cpu_.finish(std::move(cpu))) m.CPUPercent = cpuPercent(*v);
  if (auto v = mem_.finish(std::move(mem))) {
    m.MemTotal = v->Total;
    m.MemUsed = v->Available < v->Total ? v->Total - v->Available : 0;
  }
  if (auto v = swap_.finish(std::move(swap))) {
    m.SwapTotal = v->Total;
    m.SwapUsed = std::min(v->Used, v->Total);
  }
  if (auto v = disk_.finish(std::move(disk))) {
    m.DiskTotal = v->Total;
    m.DiskUsed = std::min(v->Used, v->Total);
    m.DiskFree = std::min(v->Free, v->Total);
  }
  if (auto v = net_.finish(std::move(net))) m.Net = filterNet(std::move(*v));
  if (auto v = load_.finish(std::move(load))) {
    // A value that is not a number cannot be written as JSON; leave the triple out.
    if (std::isfinite(v->Load1) && std::isfinite(v->Load5) && std::isfinite(v->Load15)) {
      m.Load1 = loadValue(v->Load1);
      m.Load5 = loadValue(v->Load5);
      m.Load15 = loadValue(v->Load15);
    }
  }
  if (auto v = uptime_.finish(std::move(uptime))) m.Uptime = *v;
  return m;
}

protocol::HostInfo Collector::HostInfo(const Context& ctx) {
  protocol::HostInfo h;
  h.AgentVersion = opts_.Version;
  h.IntervalMS = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.Interval).count();
  if (auto v = host_.get(ctx)) {
    h.Hostname = std::move(v->Hostname);
    h.OS = std::move(v->OS);
    h.Platform = std::move(v->Platform);
    h.PlatformVersion = std::move(v->PlatformVersion);
    h.Kernel = std::move(v->Kernel);
    h.Arch = std::move(v->Arch);
    h.CPUModel = std::move(v->CPUModel);
    h.CPUCores = v->CPUCores;
  }
  h.Normalize();
  return h;
}

std::optional<double> Collector::cpuPercent(const cpuTimes& cur) {
  std::optional<cpuTimes> prev;
  {
    std::lock_guard lock(mu_);
    prev = std::exchange(prevCPU_, cur);
  }
  if (!prev) return std::nullopt;
  const cpuSplit a = split(*prev);
  const cpuSplit b = split(cur);
  const double dt = b.total - a.total;
  if (!(dt > 0)) return std::nullopt;  // also refuses a NaN difference
  const double pct = (b.busy - a.busy) / dt * 100;
  // A NaN or infinite reading cannot be reported (nor written as JSON).
  if (!std::isfinite(pct)) return std::nullopt;
  return round2(std::min(std::max(pct, 0.0), 100.0));
}

std::optional<std::map<std::string, protocol::NetCounters>> Collector::filterNet(
    std::vector<netStat> list) {
  std::erase_if(list, [this](const netStat& s) {
    return s.Name.empty() || protocol::ifacefilter::Match(opts_.IfaceExclude, s.Name);
  });
  if (list.size() > protocol::MaxInterfaces) {
    const std::size_t found = list.size();
    // Only the first MaxInterfaces of the sorted order are kept, so only they need sorting.
    // std::string compares its bytes as unsigned char: byte-wise order.
    std::partial_sort(list.begin(), list.begin() + protocol::MaxInterfaces, list.end(),
                      [](const netStat& a, const netStat& b) { return a.Name < b.Name; });
    list.resize(protocol::MaxInterfaces);
    warnCapped(found);
  }
  if (list.empty()) return std::nullopt;
  std::map<std::string, protocol::NetCounters> out;
  for (netStat& s : list) {
    out.insert_or_assign(std::move(s.Name), protocol::NetCounters{s.RX, s.TX});
  }
  return out;
}

void Collector::warnCapped(std::size_t found) {
  std::lock_guard lock(mu_);
  if (capped_) return;
  capped_ = true;
  opts_.Logger->Warn("too many network interfaces, reporting only some",
                     {{"found", found}, {"reported", protocol::MaxInterfaces}});
}

}  // namespace orwen::collect
