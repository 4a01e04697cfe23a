#include "transport/internal/credential.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/scope_exit.hpp"
#include "protocol/validate.hpp"

namespace orwen::transport {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using base::SystemError;

namespace {

constexpr std::string_view kTempPrefix = ".credential-";

// "/var/lib/cred" gives "/var/lib", "/cred" gives "/", and a bare "cred" gives ".".
std::string DirOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p: creates `dir` and its missing parents; existing directories are left as they are.
Status MakeDirs(const std::string& dir) {
  struct stat st = {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SystemError("mkdir " + dir, ENOTDIR));
  }
  const std::string parent = DirOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto s = MakeDirs(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), kCredentialDirMode) != 0) {
    const int err = errno;
    // Another writer may have created it meanwhile; only a directory will do.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(SystemError("mkdir " + dir, err));
  }
  return {};
}

// Creates the uniquely named temporary file the credential is written to before its rename.
Result<base::UniqueFd> MakeTemp(const std::string& dir, std::string& tmp) {
  tmp = dir + "/" + std::string(kTempPrefix) + "XXXXXX";
  base::UniqueFd file(::mkostemp(tmp.data(), O_CLOEXEC));
  if (file.get() < 0) {
    return Fail(SystemError("open " + dir + "/" + std::string(kTempPrefix) + "*", errno));
  }
  return file;
}

}  // namespace

Status CheckCredential(std::string_view value) {
  // The first dot splits the value, so "a.b.c" is checked as agent_id "a" and secret "b.c".
  const auto dot = value.find('.');
  if (dot == std::string_view::npos) return Fail("credential must be <agent_id>.<secret>");
  if (auto s = protocol::CheckCredential("agent_id", value.substr(0, dot)); !s) return s;
  return protocol::CheckCredential("secret", value.substr(dot + 1));
}

Result<std::string> LoadCredential(const std::string& path) {
  auto content = base::ReadFile(path);
  if (!content) {
    // A missing file is a normal state that lets ChooseAuthorization enroll with a token; a file
    // that exists but is blank fails the check below instead.
    if (content.error().code() == std::errc::no_such_file_or_directory) return std::string();
    return Fail(content.error());
  }
  std::string value(base::TrimSpace(*content));
  if (auto s = CheckCredential(value); !s) return Fail(Error::Wrap(path + ": ", s.error()));
  return value;
}

Status SaveCredential(const std::string& path, std::string_view value) {
  if (auto s = CheckCredential(value); !s) return s;

  const std::string dir = DirOf(path);
  if (auto s = MakeDirs(dir); !s) return s;

  std::string tmp;
  Result<base::UniqueFd> made = MakeTemp(dir, tmp);
  if (!made) return Fail(made.error());
  base::UniqueFd file = std::move(*made);
  // Whatever happens next, the temporary name goes; after the rename it no longer exists
  // and the failing unlink is harmless.
  base::ScopeExit remove_temp([&tmp] { ::unlink(tmp.c_str()); });

  if (::fchmod(file.get(), kCredentialMode) != 0) return Fail(SystemError("chmod " + tmp, errno));
  std::string line(value);
  line += '\n';
  if (auto s = base::WriteAll(file.get(), line, tmp); !s) return s;
  if (::fsync(file.get()) != 0) return Fail(SystemError("sync " + tmp, errno));
  if (file.Close() != 0) return Fail(SystemError("close " + tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Fail(SystemError("rename " + tmp + " " + path, errno));
  }

  base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return Fail(SystemError("open " + dir, errno));
  if (::fsync(dir_fd.get()) != 0) return Fail(SystemError("sync " + dir, errno));
  return {};
}

Status CheckCredentialWritable(const std::string& path) {
  const std::string dir = DirOf(path);
  const auto failed = [&dir](const Error& why) {
    return Fail(Error::Wrap(
        "transport: the state directory " + dir + " cannot hold the credential: ", why));
  };
  if (auto s = MakeDirs(dir); !s) return failed(s.error());
  std::string tmp;
  Result<base::UniqueFd> made = MakeTemp(dir, tmp);
  if (!made) return failed(made.error());
  if (::unlink(tmp.c_str()) != 0) return failed(SystemError("unlink " + tmp, errno));
  return {};
}

}  // namespace orwen::transport
