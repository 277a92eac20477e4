// Loaded into a player (LD_PRELOAD) by tests that need its service's name to
// stop and start resolving while the player runs. One host name, given in
// OSTREL_TEST_RESOLVE_HOST, is looked up in the file OSTREL_TEST_RESOLVE_FILE
// at every lookup: the address written there answers for it (a numeric
// address), and an empty or missing file makes the name unknown, exactly as
// a resolver without an answer does. Every other name resolves as usual.
#include <dlfcn.h>
#include <netdb.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using GetAddrInfo = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

GetAddrInfo realGetAddrInfo() {
  static GetAddrInfo real = reinterpret_cast<GetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real;
}

// The address the file gives now; false when it gives none.
bool controlledAddress(char* out, size_t size) {
  const char* file = std::getenv("OSTREL_TEST_RESOLVE_FILE");
  if (!file || !*file) return false;
  std::FILE* f = std::fopen(file, "r");
  if (!f) return false;
  size_t n = std::fread(out, 1, size - 1, f);
  std::fclose(f);
  out[n] = '\0';
  while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == '\r' || out[n - 1] == ' ')) out[--n] = '\0';
  return n > 0;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  GetAddrInfo real = realGetAddrInfo();
  if (!real) return EAI_SYSTEM;
  const char* host = std::getenv("OSTREL_TEST_RESOLVE_HOST");
  if (node && host && *host && strcasecmp(node, host) == 0) {
    char address[128];
    if (!controlledAddress(address, sizeof address)) return EAI_NONAME;
    struct addrinfo numeric = {};
    if (hints) numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    return real(address, service, &numeric, res);
  }
  return real(node, service, hints, res);
}
