// Consent, its generation and the install identity of the setup counts. None
// of these takes a lock; every call reads the files again.

#include "counts/locale_facts.h"
#include "counts/setup_report.h"

#include "base/files.h"
#include "base/logger.h"
#include "base/text.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kestro {

namespace fs = std::filesystem;

namespace {

// Callers rule out an empty dataDir_ first, since this would otherwise give a path relative to the
// working directory.
fs::path telemetry(const fs::path& dataDir) { return dataDir / "telemetry"; }

// Errors that prove the name does not exist; ENOTDIR means that a parent is not a folder. Others,
// such as EACCES, leave the question open, and countsState() then answers unknown.
bool absentError(int code) { return code == ENOENT || code == ENOTDIR; }

// Bounds on what is read, well above what is ever written there: the
// application's preferences, the older install record, which older versions
// kept events in, and the few bytes of a generation or an install id.
constexpr uint64_t kPreferencesBytes = 8 << 20;
constexpr uint64_t kLegacyRecordBytes = 1 << 20;
constexpr uint64_t kSmallFileBytes = 64 << 10;

// Creates the folder and its missing parents, each 0700; failures are left to
// the exclusive creates that follow.
void makePrivateFolders(const fs::path& folder) {
    if (folder.empty()) return;
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) return;
    // Parents come first because mkdir makes a single level. A root is its own parent, so the
    // comparison ends the recursion there.
    if (folder.has_parent_path() && folder.parent_path() != folder) makePrivateFolders(folder.parent_path());
    ::mkdir(folder.c_str(), 0700);
}

int64_t millisecondsNow() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A generation that can be stamped on events: 1 to 64 printable ASCII
// characters, none of them '"', '?' or '\'.
bool usableGen(std::string_view gen) {
    // The excluded '"' and '\' would need escaping in JSON, and '?' is what stageGen() returns for
    // an unknown generation. Bytes above 0x7f fail whether char is signed (below 0x21) or unsigned
    // (above 0x7e).
    if (gen.empty() || gen.size() > 64) return false;
    for (const char c : gen)
        if (c < 0x21 || c > 0x7e || c == '"' || c == '?' || c == '\\') return false;
    return true;
}

}  // namespace

// The order is the precedence: self-hosting and the counts-off marker win over the preferences,
// and the region is asked last. A check that cannot be answered gives unknown rather than on.
SetupReport::CountsState SetupReport::countsState() const {
    if (selfHosted()) return CountsState::off;
    if (dataDir_.empty()) return CountsState::unknown;
    const fs::path folder = telemetry(dataDir_);
    struct stat info {};
    if (::stat((folder / "counts-off").c_str(), &info) == 0) return CountsState::off;
    if (!absentError(errno)) return CountsState::unknown;
    // Present or absent, this marker does not change the result here; an error that tells neither
    // gives unknown.
    if (::stat((folder / "counts-allowed").c_str(), &info) != 0 && !absentError(errno)) return CountsState::unknown;
    const PreferencesState preferences = preferencesCountsState();
    // Off and unknown pass through as they are. An explicit grant skips the region test, so a user
    // who agreed in an opt-in region gets on instead of optInPending.
    if (preferences.state != CountsState::on || preferences.explicitGrant) return preferences.state;
    return optInRegion() ? CountsState::optInPending : CountsState::on;
}

// No file, or a file without the keys below, means on without an explicit grant. A file that
// cannot be read or is not a JSON object means unknown, so a refusal it may hold is not
// overlooked.
SetupReport::PreferencesState SetupReport::preferencesCountsState() const {
    const FileRead read = readBytes(dataDir_ / "preferences.json", kPreferencesBytes);
    if (!read) return {read.kind == FileRead::absent ? CountsState::on : CountsState::unknown, false};
    // With exceptions turned off, bad JSON gives a discarded value, which fails the is_object()
    // test.
    const nlohmann::json preferences = nlohmann::json::parse(read.bytes, nullptr, false);
    if (!preferences.is_object()) return {CountsState::unknown, false};
    bool explicitGrant = false;
    if (const auto optIn = preferences.find("telemetryOptIn"); optIn != preferences.end() && optIn->is_string()) {
        // A string other than "granted" is a refusal and ends the search before the switches are
        // read. A value that is not a string is passed over as if the key were missing.
        if (optIn->get<std::string>() != "granted") return {CountsState::off, false};
        explicitGrant = true;
    }
    // The first key holding a boolean decides: anonymousCountsEnabled true with telemetryEnabled
    // false gives on. A false switch still gives off after a grant.
    for (const char* key : {"anonymousCountsEnabled", "telemetryEnabled"}) {
        const auto enabled = preferences.find(key);
        if (enabled != preferences.end() && enabled->is_boolean())
            return {enabled->get<bool>() ? CountsState::on : CountsState::off, explicitGrant};
    }
    return {CountsState::on, explicitGrant};
}

bool SetupReport::optInRegion() const {
    return LocaleFacts::read([this](const std::string& name) { return env(name); }).optInRegion();
}

// Three answers: an empty string when there is no consent file, the generation when it is usable,
// and nullopt when neither can be established. Callers must not treat the first and last alike.
std::optional<std::string> SetupReport::countsGen() const {
    if (dataDir_.empty()) return std::nullopt;
    const FileRead read = readBytes(telemetry(dataDir_) / "anonymous-counts-consent", kSmallFileBytes);
    if (read.kind == FileRead::absent && read.error == ENOENT) return "";
    if (!read) return std::nullopt;
    const nlohmann::json consent = nlohmann::json::parse(read.bytes, nullptr, false);
    if (!consent.is_object()) return std::nullopt;
    const auto gen = consent.find("gen");
    if (gen == consent.end() || !gen->is_string() || !usableGen(gen->get<std::string>())) return std::nullopt;
    return gen->get<std::string>();
}

// Tries up to four times, pausing 50 ms after each failure, so a file caught in the middle of a
// change can settle; after about 200 ms it gives "?". An empty generation is an answer and is
// returned at once.
std::string SetupReport::stageGen(CountsState state) const {
    if (state != CountsState::on && state != CountsState::optInPending) return "?";
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (auto gen = countsGen()) return *gen;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "?";
}

// A missing file is ordinary and is not logged here. The path is escaped so that control
// characters in it cannot break up the log line.
FileRead SetupReport::readBytes(const fs::path& file, uint64_t maxBytes) {
    FileRead found = readRegularFile(file, maxBytes);
    if (found.kind == FileRead::notRegular || found.kind == FileRead::tooLarge)
        log("counts: ignoring " + escapeControl(file.string()) + ": " + found.reason());
    return found;
}

// Sorts a file that holds no usable id. Damaged lets installId() replace it, unsettled makes
// installId() give up for this call. A modification time in the future gives a negative age and so
// also counts as unsettled.
SetupReport::IdRead SetupReport::settled(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return {IdRead::unsettled, {}};
    const int64_t modified =
        static_cast<int64_t>(info.st_mtim.tv_sec) * 1000 + static_cast<int64_t>(info.st_mtim.tv_nsec) / 1000000;
    // Younger than 30 s: another process may still be writing it.
    return {millisecondsNow() - modified < 30000 ? IdRead::unsettled : IdRead::damaged, {}};
}

// An oversized file cannot be an id and goes to settled() like other wrong content. A read that
// fails for another reason is unsettled, never damaged, so a passing error does not cost the
// machine its id.
SetupReport::IdRead SetupReport::readInstallId(const fs::path& file) {
    const FileRead read = readBytes(file, kSmallFileBytes);
    if (read.kind == FileRead::tooLarge) return settled(file);
    if (!read) return {read.kind == FileRead::absent ? IdRead::missing : IdRead::unsettled, {}};
    const std::string text(trimWhitespace(decodeUtf8Lossy(read.bytes)));
    if (isInstallId(text)) return {IdRead::found, text};
    return settled(file);
}

// Unlike readInstallId(), a well-formed record without a valid id counts as missing, not damaged:
// the record is whole and simply has nothing to carry over.
SetupReport::IdRead SetupReport::readLegacyId(const fs::path& file) {
    const FileRead read = readBytes(file, kLegacyRecordBytes);
    if (read.kind == FileRead::tooLarge) return settled(file);
    if (!read) return {read.kind == FileRead::absent ? IdRead::missing : IdRead::unsettled, {}};
    const nlohmann::json record = nlohmann::json::parse(read.bytes, nullptr, false);
    if (!record.is_object()) return settled(file);
    const auto id = record.find("installId");
    if (id != record.end() && id->is_string() && isInstallId(id->get<std::string>()))
        return {IdRead::found, id->get<std::string>()};
    return {IdRead::missing, {}};
}

// Finds the id, carries it over from the older record, or makes a new one. nullopt means that no
// id could be settled in this call. Several processes may run this at once, so a new id counts
// only once publish() has put it in place.
std::optional<std::string> SetupReport::installId() const {
    if (dataDir_.empty()) return std::nullopt;
    const fs::path folder = telemetry(dataDir_);
    const fs::path idFile = folder / "install-id";
    const fs::path legacyFile = folder / "anonymous-counts.json";

    std::optional<std::string> id;
    IdRead current = readInstallId(idFile);
    if (current.kind == IdRead::unsettled) return std::nullopt;
    if (current.kind == IdRead::found) {
        id = current.id;
    } else {
        // Read before the damaged file is touched, so an unsettled record ends the call with
        // everything still in place.
        const IdRead legacy = readLegacyId(legacyFile);
        if (legacy.kind == IdRead::unsettled) return std::nullopt;
        const bool damaged = current.kind == IdRead::damaged;
        if (damaged) {
            // Another process may have repaired the file since the first look. It is moved aside
            // only if it is still damaged; if it has vanished or is being written, this call gives
            // up.
            const IdRead again = readInstallId(idFile);
            if (again.kind == IdRead::found) {
                id = again.id;
            } else if (again.kind != IdRead::damaged) {
                return std::nullopt;
            } else {
                // The name has to be freed because publish() does not replace an existing file.
                // Renaming keeps the old content, and the time in the name tells one such file
                // from another.
                const fs::path aside = folder / ("install-id.damaged-" + std::to_string(millisecondsNow()));
                if (::rename(idFile.c_str(), aside.c_str()) != 0) return std::nullopt;
                log("counts: install id file held no id; moved aside");
            }
        }
        if (!id) {
            makePrivateFolders(folder);
            const bool carried = legacy.kind == IdRead::found;
            const std::string candidate = carried ? legacy.id : newUuid();
            switch (publish(idFile, candidate + "\n")) {
            case 1:
                log(carried   ? "counts: install id carried over"
                    : damaged ? "counts: install id replaced"
                              : "counts: install id made");
                id = candidate;
                break;
            case 0: {
                // Another process published first. Its id is taken and the candidate dropped, so
                // that both use the same one.
                const IdRead winner = readInstallId(idFile);
                if (winner.kind != IdRead::found) return std::nullopt;
                id = winner.id;
                break;
            }
            default:
                return std::nullopt;
            }
        }
    }
    struct stat info {};
    // Runs however the id was obtained, so the older record also comes back when it alone is gone.
    // lstat makes a dangling link count as present. A failure to write it does not affect the id
    // returned.
    if (::lstat(legacyFile.c_str(), &info) != 0 && errno == ENOENT)
        publish(legacyFile, R"({"installId":")" + *id + R"(","recorded":{},"lastActiveDay":null,"queue":[]})");
    return id;
}

// Puts text under a name that must not exist yet: 1 when this call did so, 0 when the name was
// already taken, -1 on other failures. The text is first written and synced under a temporary
// name, so with hard links a reader finds the whole file or none.
int SetupReport::publish(const fs::path& file, std::string_view text) {
    // -1 when the name could not be created (errno tells why), 0 when it was
    // created but not written whole and synced, 1 when it was.
    const auto writeNew = [&text](const fs::path& path) {
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd.valid()) return -1;
        // A short write is not continued but counts as failure.
        const ssize_t written = ::write(fd.get(), text.data(), text.size());
        if (written < 0 || static_cast<size_t>(written) != text.size() || ::fsync(fd.get()) != 0) return 0;
        return fd.close() == 0 ? 1 : 0;
    };

    const fs::path temporary = file.string() + "." + std::to_string(::getpid()) + "." + newUuid() + ".tmp";
    const int made = writeNew(temporary);
    if (made < 0) return -1;
    int result = -1;
    if (made == 1) {
        // link() refuses an existing name, where rename() would replace it. It gives the finished
        // file a second name, so the unlink below removes just the temporary one.
        if (::link(temporary.c_str(), file.c_str()) == 0) {
            result = 1;
        } else if (errno == EEXIST) {
            result = 0;
        } else if (errno == EPERM || errno == ENOTSUP || errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP) {
            // No hard links on this volume: an exclusive create of the name itself.
            const int direct = writeNew(file);
            // Here the file is visible while it is still being written, which is a case the 30
            // seconds in settled() allow for. A file created but not completed gives -1, not 0,
            // since no other process won.
            result = direct == 1 ? 1 : (direct < 0 && errno == EEXIST ? 0 : -1);
        }
    }
    ::unlink(temporary.c_str());
    return result;
}

// Numbers the attempts of one install id by creating files named 1, 2, 3 and so on in a folder of
// its own. With 1 and 2 present the call creates 3 and returns it.
std::optional<int> SetupReport::claimAttempt(const std::optional<std::string>& id) const {
    if (!id || !isInstallId(*id) || dataDir_.empty()) return std::nullopt;
    const fs::path folder = telemetry(dataDir_) / "setup-attempts" / *id;
    makePrivateFolders(folder);
    for (int n = 1; n <= 99; ++n) {
        // O_EXCL makes the test and the claim one step, so two processes cannot both get the same
        // new number.
        const int fd = ::open((folder / std::to_string(n)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return n;
        }
        if (errno != EEXIST) return std::nullopt;
    }
    // All the names are taken; from here on each call returns 99, which is then no longer unique.
    return 99;
}

}  // namespace kestro
