// Linked into the portable (static) binary only.
//
// A static binary cannot use what the C library loads at run time from the host: the name
// service modules behind getaddrinfo and its kin, and shared objects through dlopen. They are
// built for the host's C library, not for the one linked in, and may not exist at all (an
// Alpine host, an empty container). The agent needs none of them: it looks names up with
// c-ares and has OpenSSL load no modules. But libraries linked in reach these functions in code
// the agent never runs (OpenSSL's own socket helpers and module loader, c-ares's service-name
// lookups). The linker sends those calls here instead (--wrap, set in CMakeLists.txt), where
// they fail at once: a path nobody expected cannot load the host's libraries, and the C
// library's loader and name service are not linked in at all.

#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>

#include <cstddef>

// The names are the linker's: --wrap=NAME sends every call of NAME to __wrap_NAME.
// NOLINTBEGIN(bugprone-reserved-identifier, readability-identifier-naming)
extern "C" {

__attribute__((used)) void* __wrap_dlopen(const char* /*file*/, int /*mode*/) { return nullptr; }

__attribute__((used)) int __wrap_getaddrinfo(const char* /*node*/, const char* /*service*/,
                                             const addrinfo* /*hints*/, addrinfo** res) {
  if (res != nullptr) *res = nullptr;
  return EAI_FAIL;
}

__attribute__((used)) hostent* __wrap_gethostbyname(const char* /*name*/) {
  h_errno = NO_RECOVERY;
  return nullptr;
}

__attribute__((used)) servent* __wrap_getservbyname(const char* /*name*/, const char* /*proto*/) {
  return nullptr;
}

// c-ares 1.34 looks service names up with the reentrant form, 1.18 with the one above.
__attribute__((used)) int __wrap_getservbyname_r(const char* /*name*/, const char* /*proto*/,
                                                 servent* /*result_buf*/, char* /*buf*/,
                                                 std::size_t /*buflen*/, servent** result) {
  *result = nullptr;
  return ENOENT;
}

__attribute__((used)) int __wrap_getservbyport_r(int /*port*/, const char* /*proto*/,
                                                 servent* /*result_buf*/, char* /*buf*/,
                                                 std::size_t /*buflen*/, servent** result) {
  *result = nullptr;
  return ENOENT;
}

}  // extern "C"
// NOLINTEND(bugprone-reserved-identifier, readability-identifier-naming)
