#include "transport/credential.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/format.hpp"
#include "protocol/validate.hpp"

namespace orwen::transport {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;
using platform::SystemError;

namespace {

constexpr std::string_view kTempPrefix = ".credential-";
constexpr std::size_t kReadChunk = 4096;

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result; the destructor then has nothing left to do.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// White space as Unicode defines it (Latin-1 spaces and the separators included).
bool isSpace(char32_t c) {
  switch (c) {
    // clang-format off
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      // clang-format on
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const platform::DecodedRune d = platform::DecodeRune(s.substr(begin));
    if (!isSpace(d.rune)) break;
    begin += d.size;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const platform::DecodedRune d = platform::DecodeRune(s.substr(i));
    i += d.size;
    if (!isSpace(d.rune)) end = i;
  }
  return s.substr(begin, end - begin);
}

Result<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SystemError("open " + path, errno));
  std::string out;
  char buf[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("read " + path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string dirOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p: creates `dir` and its missing parents; existing directories are left as they are.
Status makeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SystemError("mkdir " + dir, ENOTDIR));
  }
  const std::string parent = dirOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto s = makeDirs(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), credentialDirMode) != 0) {
    const int err = errno;
    // Another writer may have created it meanwhile; only a directory will do.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(SystemError("mkdir " + dir, err));
  }
  return {};
}

Status writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write " + name, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Status checkCredential(std::string_view value) {
  const auto dot = value.find('.');
  if (dot == std::string_view::npos) return Fail("credential must be <agent_id>.<secret>");
  if (auto s = protocol::checkCredential("agent_id", value.substr(0, dot)); !s) return s;
  return protocol::checkCredential("secret", value.substr(dot + 1));
}

Result<std::string> loadCredential(const std::string& path) {
  auto content = readFile(path);
  if (!content) {
    if (content.error().code() == std::errc::no_such_file_or_directory) return std::string();
    return Fail(content.error());
  }
  std::string value(trimSpace(*content));
  if (auto s = checkCredential(value); !s) return Fail(Error::Wrap(path + ": ", s.error()));
  return value;
}

Status saveCredential(const std::string& path, std::string_view value) {
  if (auto s = checkCredential(value); !s) return s;

  const std::string dir = dirOf(path);
  if (auto s = makeDirs(dir); !s) return s;

  std::string tmp = dir + "/" + std::string(kTempPrefix) + "XXXXXX";
  Fd file(::mkostemp(tmp.data(), O_CLOEXEC));
  if (file.get() < 0) {
    return Fail(SystemError("open " + dir + "/" + std::string(kTempPrefix) + "*", errno));
  }
  // Whatever happens next, the temporary name goes; after the rename it no longer exists
  // and the failing unlink is harmless.
  struct RemoveTemp {
    const std::string& name;
    ~RemoveTemp() { ::unlink(name.c_str()); }
  } removeTemp{tmp};

  if (::fchmod(file.get(), credentialMode) != 0) return Fail(SystemError("chmod " + tmp, errno));
  std::string line(value);
  line += '\n';
  if (auto s = writeAll(file.get(), line, tmp); !s) return s;
  if (::fsync(file.get()) != 0) return Fail(SystemError("sync " + tmp, errno));
  if (file.close() != 0) return Fail(SystemError("close " + tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Fail(SystemError("rename " + tmp + " " + path, errno));
  }

  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return Fail(SystemError("open " + dir, errno));
  if (::fsync(dirFd.get()) != 0) return Fail(SystemError("sync " + dir, errno));
  return {};
}

}  // namespace orwen::transport
