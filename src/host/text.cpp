// The host roots, the line and field splitting the proc and release file parsers share, and the
// reader's error texts.

#include "base/env.hpp"
#include "base/path.hpp"
#include "host/internal/parse.hpp"

namespace orwen::host {

namespace {

std::string RootFromEnv(std::string_view name, std::string_view fallback, std::string_view rel) {
  const std::string value = base::ProcessEnv(name);
  return base::JoinPath(value.empty() ? fallback : std::string_view(value), rel);
}

// The length of the white space at the start of `s` (one character, or none). ASCII, which is
// all the kernel writes, is decided without decoding.
std::size_t SpaceAt(std::string_view s) {
  const auto b = static_cast<unsigned char>(s.front());
  if (b < 0x80) return base::IsAsciiSpace(b) ? 1 : 0;
  const base::DecodedRune d = base::DecodeRune(s);
  return base::IsSpace(d.rune) ? d.size : 0;
}

// The length of the character at the start of `s`.
std::size_t CharAt(std::string_view s) {
  return static_cast<unsigned char>(s.front()) < 0x80 ? 1 : base::DecodeRune(s).size;
}

}  // namespace

std::string HostProc(std::string_view rel) { return RootFromEnv("HOST_PROC", "/proc", rel); }
std::string HostSys(std::string_view rel) { return RootFromEnv("HOST_SYS", "/sys", rel); }
std::string HostEtc(std::string_view rel) { return RootFromEnv("HOST_ETC", "/etc", rel); }
std::string HostRoot(std::string_view rel) { return RootFromEnv("HOST_ROOT", "/", rel); }

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool NextLine(std::string_view& rest, std::string_view& line) {
  if (rest.empty()) return false;
  const std::size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) {
    line = rest;
    rest = {};
    return true;
  }
  line = rest.substr(0, nl);
  rest.remove_prefix(nl + 1);
  return true;
}

std::string_view NextField(std::string_view& rest) {
  // Byte by byte while the text is ASCII (all the kernel writes); a byte of a longer character
  // is decoded to learn whether it is white space and how far it reaches. On local pointers, so
  // that the loops keep them in registers.
  const char* p = rest.data();
  const char* const end = p + rest.size();
  const auto tail = [&end](const char* at) {
    return std::string_view(at, static_cast<std::size_t>(end - at));
  };
  while (p < end) {
    const auto b = static_cast<unsigned char>(*p);
    if (b < 0x80) {
      if (!base::IsAsciiSpace(b)) break;
      ++p;
      continue;
    }
    const std::size_t space = SpaceAt(tail(p));
    if (space == 0) break;
    p += space;
  }
  const char* q = p;
  while (q < end) {
    const auto b = static_cast<unsigned char>(*q);
    if (b < 0x80) {
      if (base::IsAsciiSpace(b)) break;
      ++q;
      continue;
    }
    const std::string_view at = tail(q);
    if (SpaceAt(at) != 0) break;
    q += CharAt(at);
  }
  rest = tail(q);
  return {p, static_cast<std::size_t>(q - p)};
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::string_view field = NextField(line); !field.empty(); field = NextField(line)) {
    fields.push_back(field);
  }
  return fields;
}

base::Error CouldntRead(std::string_view path, const base::Error& inner) {
  return base::Error::Wrap("couldn't read " + std::string(path) + ": ", inner);
}

base::Error Malformed(std::string_view path, const base::Error& inner) {
  return base::Error::Wrap("malformed " + std::string(path) + ": ", inner);
}

}  // namespace orwen::host
