#pragma once
// Downloads of executables: new player builds, and the tools the player
// provisions for itself. Each goes to a file, says what it is doing, and
// leaves nothing half-written behind when it fails.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace ostrel {

// Largest file a download accepts by default: a player build is a few tens
// of megabytes, so a reply that goes on past this is not one.
inline constexpr uint64_t kMaxDownloadBytes = 536870912;

struct DownloadOptions {
  // A reply larger than this (announced or as it arrives) is refused; 0: no limit.
  uint64_t maxBytes = kMaxDownloadBytes;
  // The whole request; the connection alone; and how long the transfer may
  // stand still (no byte at all, the wait for the reply's header included).
  std::chrono::milliseconds timeout = std::chrono::minutes(15);
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(15);
  std::chrono::seconds stallTimeout = std::chrono::seconds(30);
  // Prints what the download is doing; nothing when empty.
  std::function<void(const std::string&)> say;
  // Ends a download early when it is cancelled.
  const Context* ctx = nullptr;
};

// The options every download of the player uses: limits as above and its
// progress on standard output.
DownloadOptions defaultDownloadOptions();

// GET url into dest (created or truncated), never through a proxy.
// Redirects are followed within the same scheme, host and port only. Errors: "download: ..." (transport,
// refused redirect, too large), "download status 404 Not Found", "truncated
// download: got N of M bytes". A download that fails removes dest.
Result<void> downloadTo(const std::string& url, const std::filesystem::path& dest,
                        const DownloadOptions& options = defaultDownloadOptions());

// The same GET; at most the first 4096 bytes of the body as text.
Result<std::string> downloadString(const std::string& url, const DownloadOptions& options = defaultDownloadOptions());

// SHA-256 as 64 lower-case hexadecimal digits: of a file, streamed; of bytes.
Result<std::string> fileSha256(const std::filesystem::path& path);
std::string sha256Hex(std::string_view bytes);

// Fetches a tool published beside its checksum (cdnURL + ".sha256", holding
// the hash first on its line) into dest. A dest that already has the wanted
// hash is kept without a download; otherwise the file goes to dest + ".tmp"
// (kept and reused when it already has the wanted hash), is checked, the
// beforeSwap steps run (they stop whatever holds dest open) and it is renamed
// onto dest, up to 6 attempts 500 ms apart. progressMsg is printed before a
// download when not empty.
Result<void> downloadVerifiedBinary(const std::string& cdnURL, const std::filesystem::path& dest,
                                    const std::string& progressMsg,
                                    const std::vector<std::function<void()>>& beforeSwap,
                                    const DownloadOptions& options = defaultDownloadOptions());

// "12.3 MB", "512 KB", "17 bytes": a size for people.
std::string byteSize(uint64_t n);

}  // namespace ostrel
