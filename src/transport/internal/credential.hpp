#pragma once
// The agent's panel identity on disk: one line "<agent_id>.<secret>\n", mode 0600, replaced
// atomically and durably. Nothing is cached: every call reads or writes the file itself.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orwen::transport {

// Permission bits of the credential file.
inline constexpr unsigned kCredentialMode = 0600;
// Permission bits of state directories the writer creates (less the umask).
inline constexpr unsigned kCredentialDirMode = 0700;

// The stored credential, or an empty value when the file (or its directory) does not exist.
base::Result<std::string> LoadCredential(const std::string& path);

// No error when `value` is "<agent_id>.<secret>" with both halves valid credential parts.
base::Status CheckCredential(std::string_view value);

// Stores `value` in place of any previous credential.
base::Status SaveCredential(const std::string& path, std::string_view value);

// No error when SaveCredential could store a credential at `path`: the state directory exists
// (or is created) and a temporary file can be made in it, which is removed again. Checked before
// a token is presented, since the panel's answer to a single-use token cannot be asked for twice.
// The error names the directory and the reason.
base::Status CheckCredentialWritable(const std::string& path);

}  // namespace orwen::transport
