/*
 * Looks up where a file was downloaded from, in its extended attributes and in a quarantine
 * database read through sqlite3, and notes the addresses under downloadDomain in the launcher
 * root. The one-argument handOver supplies lookups for the main bundle; the other runs them,
 * filters the results through isKestroAddress and writes the note. An existing note ends it before
 * any lookup runs. A lookup that finds nothing gives an empty list, and a standard exception that
 * reaches handOver is logged, not passed on.
 */
#include "foundation/download_source.h"

#include "Platform/bundle.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/text.h"
#include "foundation/paths.h"
#include "foundation/shell.h"
#include "foundation/url.h"

#include <algorithm>
#include <sys/xattr.h>

namespace kestro::DownloadSource {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxAttribute = 65536;
// With isKestroAddress allowing 2048 bytes and a newline after each address, the note stays within
// 8 * 2049 = 16392 bytes.
constexpr size_t kMaxLines = 8;

// A quarantine event identifier: 36 of [0-9A-F-], which is what keeps it safe inside the query.
bool isEventIdentifier(std::string_view id) {
    // Lower-case letters fail, so the caller raises the case first. The places of the dashes are
    // not checked.
    return id.size() == 36 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-'; });
}

// Empty fields are kept, so positions hold: "a;;b" gives "a", "" and "b", and an empty text gives
// one empty field.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        const size_t end = text.find(separator, start);
        fields.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return fields;
        start = end + 1;
    }
}

}  // namespace

std::optional<std::string> xattr(const fs::path& file, const char* name) {
    // The first call, without a buffer, only asks for the size. A missing, empty or oversized
    // attribute gives none.
    const ssize_t size = ::getxattr(file.c_str(), name, nullptr, 0);
    if (size < 1 || static_cast<size_t>(size) > kMaxAttribute) return std::nullopt;
    std::string value(static_cast<size_t>(size), '\0');
    // The attribute can change between the two calls: if it grew, this one fails and gives none;
    // if it shrank, the value is cut to what was read.
    const ssize_t read = ::getxattr(file.c_str(), name, value.data(), value.size());
    if (read <= 0) return std::nullopt;
    value.resize(static_cast<size_t>(read));
    return value;
}

std::vector<std::string> whereFroms(const fs::path& file) {
    std::vector<std::string> out;
    for (const char* name : {"user.xdg.origin.url", "user.xdg.referrer.url"})
        if (auto value = xattr(file, name)) out.push_back(std::move(*value));
    return out;
}

std::vector<std::string> quarantineURLs(const fs::path& file, const fs::path& home) {
    const auto record = xattr(file, "user.com.apple.quarantine");
    if (!record) return {};
    const auto fields = split(decodeUtf8Lossy(*record), ';');
    if (fields.size() < 4) return {};
    // The identifier is the fourth field: "a;b;c;ID" gives "ID". It must pass the check below
    // before it is joined into the SQL text.
    const std::string id = asciiUpper(trimWhitespace(fields[3]));
    if (!isEventIdentifier(id)) return {};
    const fs::path database = home / "Library/Preferences/com.apple.LaunchServices.QuarantineEventsV2";
    std::error_code ignored;
    if (!fs::exists(database, ignored)) return {};

    ShellResult result;
    try {
        result = Shell::run("/usr/bin/sqlite3",
                            {"-readonly", database.string(),
                             "SELECT LSQuarantineDataURLString, LSQuarantineOriginURLString FROM LSQuarantineEvent "
                             "WHERE LSQuarantineEventIdentifier = '" + id + "'"},
                            std::nullopt, {{"PATH", "/usr/bin:/bin"}}, std::nullopt, 4.0);
    } catch (const std::exception&) {
        return {};
    }
    if (result.code != 0) return {};
    std::vector<std::string> out;
    // sqlite3 prints one row per line with "|" between columns. A null column and the end after
    // the last newline both come out as empty pieces, which are dropped: "x|" and a newline give
    // just "x".
    for (const auto& line : split(result.stdout, '\n'))
        for (const auto& piece : split(line, '|'))
            if (auto trimmed = trimSpacesTabs(piece); !trimmed.empty()) out.emplace_back(trimmed);
    return out;
}

Sources sourcesOf(const fs::path& file) {
    // Each function holds its own copy of the path, so it can run after the argument is gone. No
    // attribute or database is read until it is called.
    return {[file] { return whereFroms(file); },
            [file] {
                const auto home = userHome();
                return home ? quarantineURLs(file, *home) : std::vector<std::string>{};
            }};
}

bool isKestroAddress(std::string_view text) {
    if (text.size() > 2048) return false;
    // Refusing blanks and control bytes keeps a newline from splitting one address into two lines
    // of the note. Without the unsigned cast, bytes from 0x80 up could be negative and be refused
    // too.
    if (std::any_of(text.begin(), text.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte < 0x21 || byte == 0x7F;
        }))
        return false;
    const auto url = parseUrl(text);
    if (!url || (url->scheme != "https" && url->scheme != "http")) return false;
    if (url->hasUser || url->hasPassword || url->host.empty()) return false;
    const std::string_view host = url->host;
    // The domain itself or a name below it, with the dot required: for "example.org",
    // "dl.example.org" has "." at index 14 - 11 - 1 = 2 and passes, while "badexample.org" has "d"
    // there and fails. The size check keeps that index from going below zero.
    return host == downloadDomain ||
           (host.size() > downloadDomain.size() && host.ends_with(downloadDomain) &&
            host[host.size() - downloadDomain.size() - 1] == '.');
}

void handOver(const fs::path& root) { handOver(root, sourcesOf(Bundle::main().url())); }

void handOver(const fs::path& root, const Sources& sources) {
    try {
        const fs::path note = root / "download-source";
        std::error_code unknown;
        if (fs::exists(note, unknown)) return;

        std::vector<std::string> kept;
        // Keeps the order of arrival and drops repeats, since both lookups may name the same
        // address.
        auto keep = [&](const std::vector<std::string>& candidates) {
            for (const auto& candidate : candidates)
                if (isKestroAddress(candidate) && std::find(kept.begin(), kept.end(), candidate) == kept.end())
                    kept.push_back(candidate);
        };
        if (sources.whereFroms) keep(sources.whereFroms());
        if (sources.quarantineURLs) keep(sources.quarantineURLs());
        // No note is written here, so a later call looks again.
        if (kept.empty()) return;

        std::string text;
        for (size_t i = 0; i < std::min(kept.size(), kMaxLines); ++i) text += kept[i] + "\n";
        createFolders(root);
        // A note that exists is never written again, so a partly written one would stay for good;
        // hence the atomic write.
        writeFileAtomic(note, text);
        log("install: noted the " + std::string(downloadDomain) + " address this launcher was downloaded from");
    } catch (const std::exception& error) {
        log(std::string("install: could not note the download address: ") + error.what());
    }
}

}  // namespace kestro::DownloadSource
