#include "collect/collector.hpp"

#include <algorithm>
#include <cmath>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "collect/internal/sampler.hpp"
#include "ifacefilter/ifacefilter.hpp"
#include "runtime/cancelled.hpp"

namespace orwen::collect {

namespace asio = boost::asio;
using base::Duration;
using base::MonoTime;

namespace {

// Has to run before the probes are built, since they copy the timeout and logger from its result.
// A non-positive interval is left as it is and handled by Run.
Options WithDefaults(Options opts) {
  if (opts.timeout <= Duration::zero()) opts.timeout = kDefaultTimeout;
  if (opts.logger == nullptr) opts.logger = &base::DefaultLogger();
  return opts;
}

// A load average as sent: negative becomes 0, then 2 decimals.
double LoadValue(double v) { return Round2(std::max(v, 0.0)); }

}  // namespace

// With user 30, system 10, idle 50, iowait 10 and the rest 0, total is 100 and busy is 40.
CpuSplit Split(const host::CpuTimesStat& t) {
  const double total = t.user + t.system + t.idle + t.nice + t.iowait + t.irq + t.softirq + t.steal;
  return {total - t.idle - t.iowait, total};
}

double Round2(double v) { return std::round(v * 100) / 100; }

MonoTime NextTick(MonoTime start, Duration interval, MonoTime now) {
  // Integer division truncates toward zero, so a `now` far enough before the start would otherwise
  // give k of 0 or less and a point off the grid.
  if (now < start) return start + interval;
  // With an interval of 10 s and `now` 25 s after the start, k is 2 + 1 and the result is 30 s.
  // Exactly at 20 s it is also 30 s, never the tick just taken.
  const auto k = (now - start) / interval + 1;
  return start + k * interval;
}

Sampler::Sampler(Options opts, base::Clock clock, Sources src, SleepFor sleep)
    : opts_(WithDefaults(std::move(opts))),
      now_(std::move(clock)),
      sleep_(std::move(sleep)),
      started_(now_()),
      cpu_("cpu", std::move(src.cpu_times), opts_.timeout, opts_.logger, now_),
      mem_("mem", std::move(src.mem), opts_.timeout, opts_.logger, now_),
      swap_("swap", std::move(src.swap), opts_.timeout, opts_.logger, now_),
      disk_("disk", std::move(src.disk), opts_.timeout, opts_.logger, now_),
      net_("net", std::move(src.net), opts_.timeout, opts_.logger, now_),
      load_("load", std::move(src.load), opts_.timeout, opts_.logger, now_),
      uptime_("uptime", std::move(src.uptime), opts_.timeout, opts_.logger, now_),
      host_("host", std::move(src.host), opts_.timeout, opts_.logger, now_),
      runner_(opts_.runner ? opts_.runner : std::make_shared<runtime::SourceRunner>()) {}

asio::awaitable<void> Sampler::Run(std::function<void(protocol::Metrics)> send) {
  // Cancelled (the agent's stop), a wait returns; nothing throws.
  co_await asio::this_coro::throw_if_cancelled(false);
  const Duration interval = opts_.interval;
  if (interval <= Duration::zero()) {
    // No grid can be built on it; sampling without pause would spin. Wait for the end instead.
    co_await runtime::UntilCancelled();
    co_return;
  }
  const MonoTime start = now_().mono;
  MonoTime due = start + interval;
  // The grid's timer, made once for the whole loop rather than once per sample.
  std::optional<asio::steady_timer> grid;
  if (!sleep_) grid.emplace(co_await asio::this_coro::executor);
  for (;;) {
    const Duration wait = due - now_().mono;
    if (grid) {
      if (runtime::IsCancelled(co_await asio::this_coro::cancellation_state)) co_return;
      grid->expires_after(wait);
      const auto [ec] = co_await grid->async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    } else if (!co_await sleep_(wait)) {
      co_return;
    }
    const MonoTime taken = now_().mono;
    protocol::Metrics m = co_await Metrics();
    // A sample cut short by the stop is not sent.
    if (runtime::IsCancelled(co_await asio::this_coro::cancellation_state)) co_return;
    send(std::move(m));
    due = NextTick(start, interval, taken);
  }
}

asio::awaitable<protocol::Metrics> Sampler::Metrics() {
  const base::Time t = now_();
  protocol::Metrics m;
  m.ts = std::chrono::floor<std::chrono::seconds>(t.wall.time_since_epoch()).count();
  m.mono_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Since(t, started_)).count();

  // The seven calls go to the runner together and share one time limit. The limit is kept by
  // the runner's timer on the loop, so it is a time of the loop's clock, not of the sampler's.
  const MonoTime deadline = std::chrono::steady_clock::now() + opts_.timeout;
  std::vector<std::shared_ptr<runtime::BlockingCall>> calls;
  calls.reserve(7);
  auto cpu = cpu_.Begin(calls);
  auto mem = mem_.Begin(calls);
  auto swap = swap_.Begin(calls);
  auto disk = disk_.Begin(calls);
  auto net = net_.Begin(calls);
  auto load = load_.Begin(calls);
  auto uptime = uptime_.Begin(calls);
  if (!calls.empty()) co_await runner_->Run(std::move(calls), deadline);
  // Fields missing because the caller was cancelled are not failures of their sources.
  const bool cancelled = runtime::IsCancelled(co_await asio::this_coro::cancellation_state);

  if (auto v = cpu_.Finish(std::move(cpu), cancelled)) m.cpu_percent = CpuPercent(*v);
  if (auto v = mem_.Finish(std::move(mem), cancelled)) {
    m.mem_total = v->total;
    m.mem_used = v->available < v->total ? v->total - v->available : 0;
  }
  if (auto v = swap_.Finish(std::move(swap), cancelled)) {
    m.swap_total = v->total;
    m.swap_used = std::min(v->used, v->total);
  }
  if (auto v = disk_.Finish(std::move(disk), cancelled)) {
    m.disk_total = v->total;
    m.disk_used = std::min(v->used, v->total);
    m.disk_free = std::min(v->free, v->total);
  }
  if (auto v = net_.Finish(std::move(net), cancelled)) m.net = FilterNet(std::move(*v));
  if (auto v = load_.Finish(std::move(load), cancelled)) {
    // A value that is not a number cannot be written as JSON; leave the triple out.
    if (std::isfinite(v->load1) && std::isfinite(v->load5) && std::isfinite(v->load15)) {
      m.load1 = LoadValue(v->load1);
      m.load5 = LoadValue(v->load5);
      m.load15 = LoadValue(v->load15);
    }
  }
  if (auto v = uptime_.Finish(std::move(uptime), cancelled)) m.uptime = *v;
  co_return m;
}

asio::awaitable<protocol::HostInfo> Sampler::HostInfo() {
  protocol::HostInfo h;
  h.agent_version = opts_.version;
  h.interval_ms = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.interval).count();
  if (auto v = co_await host_.Get(*runner_)) {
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
  co_return h;
}

std::optional<double> Sampler::CpuPercent(const host::CpuTimesStat& cur) {
  // Stored before any check, so a reading that yields no percentage still becomes the reference
  // for the next.
  const std::optional<host::CpuTimesStat> prev = std::exchange(prev_cpu_, cur);
  if (!prev) return std::nullopt;
  const CpuSplit a = Split(*prev);
  const CpuSplit b = Split(cur);
  const double dt = b.total - a.total;
  if (!(dt > 0)) return std::nullopt;  // also refuses a NaN difference
  const double pct = (b.busy - a.busy) / dt * 100;
  // A NaN or infinite reading cannot be reported (nor written as JSON).
  if (!std::isfinite(pct)) return std::nullopt;
  // Counters can step back: busy up 12 while idle drops 2 gives 12 / 10, or 120 percent, reported
  // as 100.
  return Round2(std::min(std::max(pct, 0.0), 100.0));
}

std::optional<std::map<std::string, protocol::NetCounters>> Sampler::FilterNet(
    std::vector<host::NetStat> list) {
  // Drops the unnamed and excluded interfaces in place. The patterns' verdicts of the previous
  // reading are kept by position: the kernel lists the same interfaces in the same order from
  // sample to sample, so a name found at its place again is not matched again.
  // A new place starts unnamed, which no name that is judged equals.
  verdicts_.resize(list.size());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string& name = list[i].name;
    if (name.empty()) continue;
    if (verdicts_[i].name != name) {
      verdicts_[i] = {name, ifacefilter::Match(opts_.iface_exclude, name)};
    }
    if (verdicts_[i].excluded) continue;
    if (kept != i) list[kept] = std::move(list[i]);
    ++kept;
  }
  list.resize(kept);
  if (list.size() > protocol::kMaxInterfaces) {
    const std::size_t found = list.size();
    // Only the first kMaxInterfaces of the sorted order are kept, so only they need sorting.
    // std::string compares its bytes as unsigned char: byte-wise order.
    std::partial_sort(
        list.begin(), list.begin() + protocol::kMaxInterfaces, list.end(),
        [](const host::NetStat& a, const host::NetStat& b) { return a.name < b.name; });
    list.resize(protocol::kMaxInterfaces);
    WarnCapped(found);
  }
  if (list.empty()) return std::nullopt;
  std::map<std::string, protocol::NetCounters> out;
  for (host::NetStat& s : list) {
    out.insert_or_assign(std::move(s.name), protocol::NetCounters{s.rx, s.tx});
  }
  return out;
}

void Sampler::WarnCapped(std::size_t found) {
  if (capped_) return;
  capped_ = true;
  opts_.logger->Warn("too many network interfaces, reporting only some",
                     {{"found", found}, {"reported", protocol::kMaxInterfaces}});
}

Collector::Collector(std::unique_ptr<Sampler> sampler) : sampler_(std::move(sampler)) {}

// Defined here, where Sampler is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
Collector::~Collector() = default;

asio::awaitable<void> Collector::Run(std::function<void(protocol::Metrics)> send) {
  return sampler_->Run(std::move(send));
}

asio::awaitable<protocol::HostInfo> Collector::HostInfo() { return sampler_->HostInfo(); }

}  // namespace orwen::collect
