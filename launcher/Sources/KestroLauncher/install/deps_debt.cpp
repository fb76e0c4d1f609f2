#include "install/deps_debt.h"

#include "base/errors.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/text.h"

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unistd.h>

namespace kestro {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordName = "kestro-deps-repair.json";
constexpr std::string_view kClaimPrefix = "kestro-deps-repair.json.launcher-";
// The application's note of why its packages are owed; anything near this size is no such note.
constexpr uint64_t kRecordBytes = 1 << 20;

// The record's "why"; "unknown" when it has none to show.
std::string reasonOf(std::string_view bytes) {
    const auto document = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (document.is_object()) {
        const auto why = document.find("why");
        if (why != document.end() && why->is_string() && !why->get_ref<const std::string&>().empty())
            return why->get<std::string>();
    }
    return "unknown";
}

bool isMissing(const PlatformError& error) { return error.domain() == "posix" && error.code() == ENOENT; }

// Puts a claim back as the record. Linking first means an older claim never
// replaces a record the application wrote meanwhile: that one wins and the
// claim goes. False (errno telling why) when the claim stays where it is.
bool putBack(const fs::path& claim, const fs::path& record) {
    if (::link(claim.c_str(), record.c_str()) == 0 || errno == EEXIST) {
        ::unlink(claim.c_str());
        return true;
    }
    return ::rename(claim.c_str(), record.c_str()) == 0;
}

// Claims of any launcher process, this one included, go back before a read.
// False when one of them could not be put back.
bool recoverClaims(const fs::path& gitDir) {
    std::vector<fs::path> claims;
    std::error_code error;
    for (fs::directory_iterator entry(gitDir, error), end; !error && entry != end; entry.increment(error))
        if (entry->path().filename().string().starts_with(kClaimPrefix)) claims.push_back(entry->path());

    bool recovered = true;
    for (const fs::path& claim : claims) {
        if (putBack(claim, gitDir / kRecordName)) {
            log("prepare: put back the packages owed record an earlier start left aside");
        } else {
            const int code = errno;
            log("prepare: could not put " + claim.string() + " back: " + errnoText(code));
            recovered = false;
        }
    }
    return recovered;
}

}  // namespace

DepsDebt DepsDebt::read(const GitTool& git, const fs::path& app) {
    std::error_code error;
    if (!fs::exists(app / ".git", error)) return {};

    std::string gitDir;
    try {
        gitDir = git.run({"rev-parse", "--absolute-git-dir"}, app);
    } catch (const Error&) {
        // Left empty: the git folder is unknown.
    }
    if (!gitDir.starts_with('/')) return {.owed = true, .why = "its git dir can't be found"};
    if (!recoverClaims(gitDir)) return {.owed = true, .why = "a record left aside can't be put back"};

    const fs::path record = fs::path(gitDir) / kRecordName;
    try {
        std::string bytes = readFile(record, kRecordBytes);
        std::string why = reasonOf(bytes);
        return {.owed = true, .url = record, .record = std::move(bytes), .why = std::move(why)};
    } catch (const PlatformError& failure) {
        if (isMissing(failure)) return {.url = record};
        return {.owed = true, .url = record, .why = "its record can't be read: " + failure.description()};
    }
}

DepsDebt::Outcome DepsDebt::discharge(const GitTool& git, const fs::path& app,
                                      const std::optional<std::string>& head) const {
    if (!owed) return Outcome::settled;
    if (!url || !record || !head) {
        log("prepare: installed, but the packages owed stay recorded for Kestro (" + why + ")");
        return Outcome::settled;
    }

    std::string now;
    try {
        now = git.run({"rev-parse", "HEAD"}, app);
    } catch (const Error&) {
        // Left empty: HEAD is unknown.
    }
    if (now.empty()) {
        log("prepare: HEAD can't be read after the install; the packages owed stay recorded");
        return Outcome::settled;
    }
    if (now != *head) {
        log("prepare: HEAD moved from " + shortCommit(*head) + " to " + shortCommit(now) + " during the install");
        return Outcome::changedDuringInstall;
    }

    // Claimed by a rename, so a record the application writes from now on is a new file.
    const fs::path claim = url->string() + ".launcher-" + std::to_string(::getpid());
    if (::rename(url->c_str(), claim.c_str()) != 0) {
        const int code = errno;
        if (code != ENOENT)
            log("prepare: could not take up " + url->string() + ": " + errnoText(code) + "; Kestro installs again");
        return Outcome::settled;
    }

    std::optional<std::string> claimed;
    try {
        claimed = readFile(claim, kRecordBytes);
    } catch (const Error&) {
        // Left unread: the record goes back for the next start.
    }
    if (claimed && *claimed == *record) {
        if (::unlink(claim.c_str()) != 0) {
            const int code = errno;
            log("prepare: could not remove " + claim.string() + ": " + errnoText(code));
        }
        log("prepare: the packages owed (" + why + ") are in at " + shortCommit(*head));
        return Outcome::settled;
    }
    if (!putBack(claim, *url)) {
        const int code = errno;
        log("prepare: could not put " + url->string() + " back: " + errnoText(code));
    }
    if (!claimed) {
        log("prepare: the packages owed record can't be read again; it stays for Kestro");
        return Outcome::settled;
    }
    log("prepare: the packages owed were recorded again during the install");
    return Outcome::changedDuringInstall;
}

}  // namespace kestro
