// Marshal: writes each record straight into one output string. A first pass over the same
// code measures an upper bound of the output, so the string is allocated exactly once.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include "protocol/codec.hpp"
#include "protocol/internal/json_write.hpp"

namespace orwen::protocol {

using base::Fail;
using base::Result;

namespace {

// The writer's refusal of a value JSON cannot hold.
base::Error UnsupportedFloat(std::string_view key, double v) {
  return base::Error("json: unsupported value " + json::DescribeFloat(v) + " in \"" +
                     std::string(key) + "\"");
}

std::size_t DecimalLen(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 10) v /= 10, ++n;
  return n;
}

// First pass: counts the bytes the writer will produce (floats by their largest form).
class Measure {
 public:
  void Raw(std::string_view s) { n_ += s.size(); }
  void Str(std::string_view s) {
    n_ += 2;
    json::EscapeString(s, [this](const char*, std::size_t k) { n_ += k; });
  }
  void U64(std::uint64_t v) { n_ += DecimalLen(v); }
  void I64(std::int64_t v) {
    // The magnitude of INT64_MIN does not fit in int64, so it is taken in unsigned arithmetic.
    n_ += v < 0 ? 1 + DecimalLen(std::uint64_t{0} - static_cast<std::uint64_t>(v))
                : DecimalLen(static_cast<std::uint64_t>(v));
  }
  bool F64(double) {
    n_ += json::kMaxFloatLen;
    return true;
  }
  std::size_t size() const { return n_; }

 private:
  std::size_t n_ = 0;
};

// Second pass: appends to the reserved output.
class Write {
 public:
  explicit Write(std::string& out) : out_(out) {}
  void Raw(std::string_view s) { out_.append(s); }
  void Str(std::string_view s) {
    out_.push_back('"');
    json::EscapeString(s, [this](const char* p, std::size_t k) { out_.append(p, k); });
    out_.push_back('"');
  }
  void U64(std::uint64_t v) { Number(v); }
  void I64(std::int64_t v) { Number(v); }
  bool F64(double v) {
    char buf[json::kMaxFloatLen];
    out_.append(buf, json::FormatFloat(buf, v));
    return true;
  }

 private:
  template <typename T>
  void Number(T v) {
    char buf[json::kMaxIntLen + 1];
    out_.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
  }
  std::string& out_;
};

// Writes an optional member preceded by its comma and key; absent members are left out.
template <typename S, typename T>
void OptionalU64(S& s, std::string_view member, const std::optional<T>& v) {
  if (!v) return;
  s.Raw(member);
  s.U64(*v);
}

// `member` is the literal `,"key":` text; the key alone is what an error names.
template <typename S>
bool OptionalF64(S& s, std::string_view member, const std::optional<double>& v,
                 std::optional<base::Error>* err) {
  if (!v) return true;
  if (!std::isfinite(*v)) {
    *err = UnsupportedFloat(member.substr(2, member.size() - 4), *v);
    return false;
  }
  s.Raw(member);
  return s.F64(*v);
}

template <typename S>
bool Encode(S& s, const Metrics& m, std::optional<base::Error>* err) {
  s.Raw(R"({"type":)");
  s.Str(m.kType);
  s.Raw(R"(,"ts":)");
  s.I64(m.ts);
  s.Raw(R"(,"mono_ms":)");
  s.I64(m.mono_ms);
  if (!OptionalF64(s, R"(,"cpu_percent":)", m.cpu_percent, err)) return false;
  OptionalU64(s, R"(,"mem_total":)", m.mem_total);
  OptionalU64(s, R"(,"mem_used":)", m.mem_used);
  OptionalU64(s, R"(,"swap_total":)", m.swap_total);
  OptionalU64(s, R"(,"swap_used":)", m.swap_used);
  if (!OptionalF64(s, R"(,"load1":)", m.load1, err)) return false;
  if (!OptionalF64(s, R"(,"load5":)", m.load5, err)) return false;
  if (!OptionalF64(s, R"(,"load15":)", m.load15, err)) return false;
  OptionalU64(s, R"(,"disk_total":)", m.disk_total);
  OptionalU64(s, R"(,"disk_used":)", m.disk_used);
  OptionalU64(s, R"(,"disk_free":)", m.disk_free);
  if (m.net && !m.net->empty()) {
    // std::map iterates in ascending byte order of the names, the order the wire wants.
    s.Raw(R"(,"net":{)");
    bool first = true;
    for (const auto& [name, c] : *m.net) {
      if (!first) s.Raw(",");
      first = false;
      s.Str(name);
      s.Raw(R"(:{"rx":)");
      s.U64(c.rx);
      s.Raw(R"(,"tx":)");
      s.U64(c.tx);
      s.Raw("}");
    }
    s.Raw("}");
  }
  OptionalU64(s, R"(,"uptime":)", m.uptime);
  s.Raw("}");
  return true;
}

template <typename S>
bool Encode(S& s, const HostInfo& m, std::optional<base::Error>*) {
  s.Raw(R"({"type":)");
  s.Str(m.kType);
  s.Raw(R"(,"hostname":)");
  s.Str(m.hostname);
  s.Raw(R"(,"os":)");
  s.Str(m.os);
  s.Raw(R"(,"platform":)");
  s.Str(m.platform);
  s.Raw(R"(,"platform_version":)");
  s.Str(m.platform_version);
  s.Raw(R"(,"kernel":)");
  s.Str(m.kernel);
  s.Raw(R"(,"arch":)");
  s.Str(m.arch);
  s.Raw(R"(,"cpu_model":)");
  s.Str(m.cpu_model);
  s.Raw(R"(,"cpu_cores":)");
  s.I64(m.cpu_cores);
  s.Raw(R"(,"agent_version":)");
  s.Str(m.agent_version);
  s.Raw(R"(,"interval_ms":)");
  s.I64(m.interval_ms);
  s.Raw("}");
  return true;
}

template <typename S>
bool Encode(S& s, const Registered& m, std::optional<base::Error>*) {
  s.Raw(R"({"type":)");
  s.Str(m.kType);
  s.Raw(R"(,"agent_id":)");
  s.Str(m.agent_id);
  s.Raw(R"(,"secret":)");
  s.Str(m.secret);
  s.Raw("}");
  return true;
}

template <typename S>
bool Encode(S& s, const ErrorMessage& m, std::optional<base::Error>*) {
  s.Raw(R"({"type":)");
  s.Str(m.kType);
  s.Raw(R"(,"code":)");
  s.Str(m.code);
  s.Raw(R"(,"message":)");
  s.Str(m.message);
  s.Raw("}");
  return true;
}

template <typename M>
Result<std::string> MarshalRecord(const M& m) {
  std::optional<base::Error> err;
  Measure measure;
  if (!Encode(measure, m, &err)) return Fail(*err);
  std::string out;
  out.reserve(measure.size());
  Write write(out);
  Encode(write, m, &err);
  return out;
}

}  // namespace

Result<std::string> Marshal(const HostInfo& m) { return MarshalRecord(m); }

Result<std::string> Marshal(const Metrics& m) { return MarshalRecord(m); }

Result<std::string> Marshal(const Registered& m) { return MarshalRecord(m); }

Result<std::string> Marshal(const ErrorMessage& m) { return MarshalRecord(m); }

Result<std::string> Marshal(const AnyMessage& m) {
  return std::visit([](const auto& rec) { return Marshal(rec); }, m);
}

}  // namespace orwen::protocol
