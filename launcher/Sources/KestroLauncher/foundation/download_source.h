#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The note of where this launcher was downloaded from: <root>/download-source,
// the addresses on the maker's download domain that the system recorded for
// the launcher's bundle, written once. Best effort: failures are only logged.
namespace kestro::DownloadSource {

// The maker's download domain; its subdomains count too.
inline constexpr std::string_view downloadDomain = "kestro.invalid";

// Where the candidate addresses come from, in this order.
struct Sources {
    std::function<std::vector<std::string>()> whereFroms;
    std::function<std::vector<std::string>()> quarantineURLs;
};

// Writes the note from the running launcher's bundle unless it exists. Never throws.
void handOver(const std::filesystem::path& root);
void handOver(const std::filesystem::path& root, const Sources& sources);

// True for an http or https address, without user or password, whose host is
// the download domain or a subdomain of it; at most 2048 bytes, no blanks or controls.
bool isKestroAddress(std::string_view text);

// The readers of one file's records, and the sources made of them.
// An extended attribute of 1 to 65,536 bytes, following symbolic links; else none.
std::optional<std::string> xattr(const std::filesystem::path& file, const char* name);
// The freedesktop origin and referrer addresses (user.xdg.origin.url, user.xdg.referrer.url).
std::vector<std::string> whereFroms(const std::filesystem::path& file);
// The data and origin addresses of the file's quarantine event, looked up by its
// identifier in the quarantine events database under `home`.
std::vector<std::string> quarantineURLs(const std::filesystem::path& file, const std::filesystem::path& home);
Sources sourcesOf(const std::filesystem::path& file);

}  // namespace kestro::DownloadSource
