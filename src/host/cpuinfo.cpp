// /proc/cpuinfo: processor records and the logical processor count, and the names of ARM parts
// (ARM processors list a part number instead of a model name).

#include <algorithm>
#include <cctype>
#include <utility>

#include "host/internal/parse.hpp"

namespace orwen::host {

using base::ParseInt;
using base::ParseUint;
using base::TrimSpace;

using base::Fail;
using base::Result;
using base::Status;

namespace {

// Part numbers of processors designed by ARM Ltd, sorted by number.
constexpr std::pair<std::uint16_t, std::string_view> kArmParts[] = {
    {0x810, "ARM810"},       {0x920, "ARM920"},       {0x922, "ARM922"},
    {0x926, "ARM926"},       {0x940, "ARM940"},       {0x946, "ARM946"},
    {0x966, "ARM966"},       {0xa20, "ARM1020"},      {0xa22, "ARM1022"},
    {0xa26, "ARM1026"},      {0xb02, "ARM11 MPCore"}, {0xb36, "ARM1136"},
    {0xb56, "ARM1156"},      {0xb76, "ARM1176"},      {0xc05, "Cortex-A5"},
    {0xc07, "Cortex-A7"},    {0xc08, "Cortex-A8"},    {0xc09, "Cortex-A9"},
    {0xc0d, "Cortex-A17"},   {0xc0e, "Cortex-A17"},   {0xc0f, "Cortex-A15"},
    {0xc14, "Cortex-R4"},    {0xc15, "Cortex-R5"},    {0xc17, "Cortex-R7"},
    {0xc18, "Cortex-R8"},    {0xc20, "Cortex-M0"},    {0xc21, "Cortex-M1"},
    {0xc23, "Cortex-M3"},    {0xc24, "Cortex-M4"},    {0xc27, "Cortex-M7"},
    {0xc60, "Cortex-M0+"},   {0xd01, "Cortex-A32"},   {0xd02, "Cortex-A34"},
    {0xd03, "Cortex-A53"},   {0xd04, "Cortex-A35"},   {0xd05, "Cortex-A55"},
    {0xd06, "Cortex-A65"},   {0xd07, "Cortex-A57"},   {0xd08, "Cortex-A72"},
    {0xd09, "Cortex-A73"},   {0xd0a, "Cortex-A75"},   {0xd0b, "Cortex-A76"},
    {0xd0c, "Neoverse-N1"},  {0xd0d, "Cortex-A77"},   {0xd0e, "Cortex-A76AE"},
    {0xd13, "Cortex-R52"},   {0xd20, "Cortex-M23"},   {0xd21, "Cortex-M33"},
    {0xd40, "Neoverse-V1"},  {0xd41, "Cortex-A78"},   {0xd42, "Cortex-A78AE"},
    {0xd43, "Cortex-A65AE"}, {0xd44, "Cortex-X1"},    {0xd46, "Cortex-A510"},
    {0xd47, "Cortex-A710"},  {0xd48, "Cortex-X2"},    {0xd49, "Neoverse-N2"},
    {0xd4a, "Neoverse-E1"},  {0xd4b, "Cortex-A78C"},  {0xd4c, "Cortex-X1C"},
    {0xd4d, "Cortex-A715"},  {0xd4e, "Cortex-X3"},    {0xd4f, "Neoverse-V2"},
    {0xd80, "Cortex-A520"},  {0xd81, "Cortex-A720"},  {0xd82, "Cortex-X4"},
};

// Vendors by "CPU implementer" code; only ARM's own code makes part numbers meaningful here.
constexpr std::pair<std::uint8_t, std::string_view> kImplementers[] = {
    {0x41, "ARM"},       {0x42, "Broadcom"},  {0x43, "Cavium"},   {0x44, "DEC"},
    {0x46, "Fujitsu"},   {0x48, "HiSilicon"}, {0x49, "Infineon"}, {0x4d, "Freescale"},
    {0x4e, "NVIDIA"},    {0x50, "APM"},       {0x51, "Qualcomm"}, {0x53, "Samsung"},
    {0x56, "Marvell"},   {0x61, "Apple"},     {0x66, "Faraday"},  {0x69, "Intel"},
    {0x6d, "Microsoft"}, {0x70, "Phytium"},   {0xc0, "Ampere"},
};

// Compares without regard to case; a text shorter than the prefix never matches.
bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFold(s.substr(0, prefix.size()), prefix);
}

// The processor number, stepping and cache size are not kept, but one that is not a number
// fails the whole reading.
Status CheckInt(std::string_view text) {
  Result<std::int64_t> n = ParseInt(text);
  if (!n) return Fail(n.error());
  return {};
}

}  // namespace

// The binary search needs kArmParts kept in ascending order. It stops at the first entry not below
// `part`, so the equality check is what refuses a gap: 0xd10 lands on 0xd13 and gives "Undefined",
// while 0xd08 gives "Cortex-A72".
std::string_view ArmPartName(std::uint16_t part) {
  const auto it = std::lower_bound(std::begin(kArmParts), std::end(kArmParts), part,
                                   [](const auto& e, std::uint16_t p) { return e.first < p; });
  if (it != std::end(kArmParts) && it->first == part) return it->second;
  return "Undefined";
}

// A "processor" or "cpu number" line opens a record, the lines after it fill `current`, and the
// next such line or the end of the text closes it. Blank lines and others without a colon are
// skipped. Text with no opening line gives an empty list, not an error.
Result<std::vector<CpuInfoStat>> ParseCpuInfo(std::string_view text) {
  std::vector<CpuInfoStat> records;
  // Older ARM kernels name the processor once, before the records ("Processor : ..."), and
  // s390 names only its vendor; that name carries over to every record that follows.
  std::string remembered;
  CpuInfoStat current;
  // Until the first record opens, fields still land in `current` but are thrown away when it is
  // reset; only `remembered` survives from there.
  bool started = false;
  for (std::string_view line : SplitLines(text)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = TrimSpace(line.substr(0, colon));
    const std::string_view value = TrimSpace(line.substr(colon + 1));

    if (key == "processor" || key == "cpu number") {
      if (started) records.push_back(std::move(current));
      // The old record has been moved from, so it is replaced whole; otherwise fields of one
      // processor could show up in the next.
      current = CpuInfoStat{};
      current.model_name = remembered;
      if (Status n = CheckInt(value); !n) return Fail(n.error());
      started = true;
    } else if (key == "vendor_id" || key == "vendorId") {
      current.vendor_id = std::string(value);
      if (value.find("S390") != std::string_view::npos) remembered = "S390";
    } else if (key == "Processor") {
      // Keys are case-sensitive here: this capitalised one holds a name, while "processor" holds a
      // number.
      remembered = std::string(value);
    } else if (key == "model name" || key == "Model Name" || key == "cpu" || key == "uarch") {
      current.model_name = std::string(value);
      // A value such as "POWER9" names the vendor too.
      if (value.find("POWER") != std::string_view::npos) current.vendor_id = "IBM";
    } else if (key == "CPU implementer") {
      if (Result<std::uint64_t> code = ParseUint(value, 0, 8)) {
        // 0x41 sets the vendor to "ARM", which the part lookup below depends on. An unlisted or
        // unparseable code leaves the vendor unchanged.
        for (const auto& [c, name] : kImplementers) {
          if (c == *code) current.vendor_id = std::string(name);
        }
      }
    } else if (key == "model" || key == "mimpid" || key == "CPU part") {
      // The vendor must already be known, so the implementer line has to come before the part
      // line. For other vendors the value is ignored, which keeps the plain "model" number of an
      // x86 processor from replacing its model name.
      if (current.vendor_id != "ARM") continue;
      if (Result<std::uint64_t> part = ParseUint(value, 0, 16)) {
        current.model_name = std::string(ArmPartName(static_cast<std::uint16_t>(*part)));
      }
    } else if (key == "stepping" || key == "revision" || key == "CPU revision") {
      // "unknown" is let through, as CheckInt would otherwise fail the whole reading.
      if (base::EqualFold(value, "unknown")) continue;
      std::string_view number = value;
      // Only the part before the first dot has to be a number: "2.3 (pvr 004e 1203)" is checked as
      // "2".
      if (key == "revision") number = number.substr(0, number.find('.'));
      if (Status n = CheckInt(number); !n) return Fail(n.error());
    } else if (key == "cache size") {
      std::string number(value);
      // "8192 KB" is checked as "8192". Any other unit stays in the text and is left for CheckInt
      // to judge.
      if (const std::size_t kb = number.find(" KB"); kb != std::string::npos) number.erase(kb, 3);
      if (Status n = CheckInt(number); !n) return Fail(n.error());
    }
  }
  // No further opening line follows the last record, so it is added here.
  if (started) records.push_back(std::move(current));
  return records;
}

// Counts the lines that begin with "processor" in any case and carry an integer after the first
// colon. The number test leaves out an ARM line such as "Processor : ARMv7 Processor rev 4", which
// names the model and is not a logical processor.
std::int64_t CountProcessorLines(std::string_view cpuinfo) {
  std::int64_t count = 0;
  for (std::string_view line : SplitLines(cpuinfo)) {
    if (!StartsWithFold(line, "processor")) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (ParseInt(TrimSpace(line.substr(colon + 1)), 32)) ++count;
  }
  return count;
}

// The digit after "cpu" separates the lines of single processors from the total: "cpu", "cpu0" and
// "cpu1" count as 2.
std::int64_t CountStatCpuLines(std::string_view stat) {
  std::int64_t count = 0;
  for (std::string_view line : SplitLines(stat)) {
    // The size test must come first, as it guards line[3]; the cast is needed because std::isdigit
    // is undefined for negative values other than EOF.
    if (line.size() >= 4 && line.starts_with("cpu") &&
        std::isdigit(static_cast<unsigned char>(line[3]))) {
      ++count;
    }
  }
  return count;
}

}  // namespace orwen::host
