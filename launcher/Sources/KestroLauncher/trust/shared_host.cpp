/*
 * Fills the table of functions through which the sk_ code reaches git, the signing key, files,
 * processes, the clock and the launcher's hooks. The constructor sets the plain fields and then
 * the slots, and a slot that needs state finds its SharedHost again from the table it is handed.
 * No slot lets an exception out: work runs inside failing, which keeps the error's text in error_
 * for the error slot to give back, or inside quietly, which drops it. Slots that change files
 * through this host also make RepoFacts forget what it knows. Hooks are looked up at each call,
 * and each slot decides what an unset one means.
 */
#include "trust/shared_host.h"

#include "base/clock_text.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/logger.h"
#include "foundation/repo_facts.h"
#include "foundation/scope_exit.h"
#include "trust/tree_signer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <new>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestro {

namespace fs = std::filesystem;

namespace {

// A slot's work that throws gives the slot's failure result, the error's text
// becoming the host's failure text.
template <typename Result, typename Body>
Result failing(std::string& error, Result failed, Body&& body) noexcept {
    try {
        // Caught ahead of std::exception, its base class, so that this text is used and not the
        // library's own.
        return body();
    } catch (const std::bad_alloc&) {
        error = "out of memory";
    } catch (const std::exception& thrown) {
        error = thrown.what();
    } catch (...) {
        error = "unexpected failure";
    }
    return failed;
}

// The same for slots that give no failure text.
template <typename Result, typename Body>
Result quietly(Result failed, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failed;
    }
}

// The form for hooks without a result: a throwing hook is treated like one that finished.
template <typename Body>
void quietly(Body&& body) noexcept {
    try {
        body();
    } catch (...) {
        // a hook that reports nothing has nothing to report it with
    }
}

// Extra environment entries as a map: split at the first "="; entries
// without a name are skipped; a later entry wins.
EnvMap environmentOf(const SkArgs& entries) {
    // Only the first "=" splits: "A=b=c" gives A the value "b=c", "A=" gives it an empty value,
    // and both "A" and "=x" are skipped.
    EnvMap env;
    for (const auto& entry : entries) {
        const size_t equals = entry.find('=');
        if (equals == std::string::npos || equals == 0) continue;
        env[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    return env;
}

// The whole regular file, or none; never blocks on a FIFO. Records, git's own
// files and the checkout's files are read: the last may be the largest.
std::optional<std::string> readWhole(const std::string& path) {
    // 256 × 1,048,576 = 268,435,456 bytes, the size limit handed to the reader.
    constexpr uint64_t kMaxBytes = 256 << 20;
    try {
        return readFileIfExists(path, kMaxBytes);
    } catch (const PlatformError&) {
        return std::nullopt;
    }
}

// Answers 0 when the item was removed, 1 when there was nothing to remove, and -1 with a text on
// failure. A folder goes with all it holds. lstat looks at the item itself, so a dangling link
// counts as present, and a link is removed without touching its target.
int removeItem(std::string& error, const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        // ENOTDIR means that a parent in the path is not a folder, so the item can't exist either.
        if (errno == ENOENT || errno == ENOTDIR) return 1;
        error = PlatformError::fromErrno(errno, "Could not remove " + path).description();
        return -1;
    }
    std::error_code failure;
    fs::remove_all(path, failure);
    if (failure) {
        error = "Could not remove " + path + ": " + failure.message();
        return -1;
    }
    return 0;
}

// Answers 0 only when the folder is gone. rmdir itself refuses a folder that isn't empty, so a
// file that appears after the look inside is not lost.
int removeEmptyFolder(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return -1;
    bool empty = true;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    if (!empty) return -1;
    return ::rmdir(path.c_str()) == 0 ? 0 : -1;
}

// 0 for nothing there or not readable, 1 for a regular file, 2 for anything else. Links are not
// followed, so a link to a regular file is 2.
int kindOf(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return S_ISREG(info.st_mode) ? 1 : 2;
}

// Kinds are 1 file, 2 folder, 3 symbolic link, 4 other; a failed look gives a default item. The
// time is the last change of the content in milliseconds: 5 s and 250,000,000 ns give 5000 + 250 =
// 5250.
SkItem itemAt(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return {};
    const int kind = S_ISREG(info.st_mode) ? 1 : S_ISDIR(info.st_mode) ? 2 : S_ISLNK(info.st_mode) ? 3 : 4;
    return {kind, static_cast<double>(info.st_mtim.tv_sec) * 1000.0 + static_cast<double>(info.st_mtim.tv_nsec) / 1e6};
}

// A folder that can't be opened gives none, an empty one an empty list. Names come in the order
// the system returns them, hidden ones included, without the folder's path.
std::optional<SkList> namesIn(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return std::nullopt;
    SkList names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

// Signal 0 only asks whether the process exists. ESRCH alone proves that it does not; EPERM means
// it runs under another user. In doubt the answer is 1, also for ids out of range: kill would take
// 0 or a negative id for a process group, and a larger one would be cut to another process's id.
int processRunning(long pid) {
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return 1;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH ? 1 : 0;
}

// The same three answers as removeItem, but for a single file or link: a folder is a failure here
// and is never emptied.
int unlinkFile(std::string& error, const std::string& path) {
    if (::unlink(path.c_str()) == 0) return 0;
    if (errno == ENOENT || errno == ENOTDIR) return 1;
    error = PlatformError::fromErrno(errno, "Could not remove " + path).description();
    return -1;
}

}  // namespace

SharedHost::SharedHost(GitTool git, const TreeSigner& signer, fs::path app)
    : git_(std::move(git)), signer_(signer), app_(std::move(app)) {
    // The table points back at this object, so the host has to stay at its address while the table
    // is in use.
    table_.ctx = this;
    table_.kind = SK_HOST_KIND_2;
    table_.app = app_.string();
    table_.sep = '/';
    table_.pid = static_cast<long>(::getpid());
    table_.published_ref = std::string(SK_PUBLISHED_REF);
    setRoot(signer_.root());
    fillSlots();
}

// The root is kept twice, as a path here and as text in the table; changing both together keeps
// the sk_ code and this class on the same folder.
void SharedHost::setRoot(std::optional<fs::path> root) {
    root_ = std::move(root);
    table_.root = root_ ? std::optional<std::string>(root_->string()) : std::nullopt;
}

// The lambdas capture nothing and get their state through the host argument. They are noexcept, so
// an exception that slipped past failing or quietly would end the process.
void SharedHost::fillSlots() {
    SkHost& t = table_;

    // The answer 0 says that git was run, not that it succeeded: its exit code is in run.code, and
    // a caller has to look at both. Only a thrown error gives -1.
    t.git = [](SkHost* host, const SkArgs& argv, const SkArgs& env, SkRun& run) noexcept {
        SharedHost& self = of(host);
        return failing(self.error_, -1, [&] {
            ShellResult result = self.git_.raw(argv, self.app_, environmentOf(env));
            run.code = result.code;
            run.out = std::move(result.stdoutBytes);
            run.err = std::move(result.stderr);
            return 0;
        });
    };
    // Like the git slot, but feeds input to the command and adds no environment entries.
    t.git_input = [](SkHost* host, const SkArgs& argv, std::string_view input, SkRun& run) noexcept {
        SharedHost& self = of(host);
        return failing(self.error_, -1, [&] {
            ShellResult result = self.git_.rawWithInput(argv, self.app_, {}, input);
            run.code = result.code;
            run.out = std::move(result.stdoutBytes);
            run.err = std::move(result.stderr);
            return 0;
        });
    };
    // Signs the message that treeMessage makes of the tree id, not the bare id, and gives the DER
    // signature as base64 text. None means failure, with the reason in error_.
    t.sign = [](SkHost* host, std::string_view tree) noexcept {
        SharedHost& self = of(host);
        return failing(self.error_, std::optional<std::string>(), [&] {
            const std::string der = self.signer_.key().signDer(kpq_bytes(TreeSigner::treeMessage(tree)));
            return std::optional<std::string>(kpq_base64(kpq_bytes(der)));
        });
    };
    // An error while checking counts as not verified, so a note that can't be checked is never
    // taken as good.
    t.verify = [](SkHost* host, std::string_view tree, std::string_view note) noexcept {
        return quietly(0, [&] { return of(host).signer_.verify(tree, note) ? 1 : 0; });
    };
    t.log = [](SkHost*, std::string_view text) noexcept { log(text); };
    t.progress = [](SkHost* host, std::string_view text, double done, double target) noexcept {
        SharedHost& self = of(host);
        if (self.progress) quietly([&] { self.progress(text, done, target); });
    };
    t.fail = [](SkHost* host, std::string_view text) noexcept { of(host).error_ = std::string(text); };
    t.error = [](SkHost* host) noexcept {
        try {
            return of(host).error_;
        } catch (const std::bad_alloc&) {
            return std::string("out of memory");
        }
    };

    // A missing file and one that can't be read both give none, without a failure text.
    t.read_file = [](SkHost*, std::string_view path) noexcept {
        return quietly(std::optional<std::string>(), [&] { return readWhole(std::string(path)); });
    };
    // Files changed in place may change what git would answer.
    t.write_file = [](SkHost* host, std::string_view path, std::string_view bytes) noexcept {
        // Runs when the slot returns, after the write and also after a failed one, because a
        // failed change may still have altered something.
        const ScopeExit changed(RepoFacts::forget);
        return failing(of(host).error_, -1, [&] {
            // Synced, file and folder: the apply journal must be on disk before git moves anything.
            writeFileAtomic(std::string(path), bytes, WriteOptions{.mode = 0644, .sync = true});
            return 0;
        });
    };
    // Despite its name this also removes folders with their contents; unlink_file is the slot that
    // takes single files only.
    t.remove_file = [](SkHost* host, std::string_view path) noexcept {
        const ScopeExit changed(RepoFacts::forget);
        SharedHost& self = of(host);
        return failing(self.error_, -1, [&] { return removeItem(self.error_, std::string(path)); });
    };
    // Gives no failure text: a folder that still holds something is an ordinary -1 for the caller.
    t.remove_dir = [](SkHost*, std::string_view path) noexcept {
        const ScopeExit changed(RepoFacts::forget);
        return quietly(-1, [&] { return removeEmptyFolder(std::string(path)); });
    };
    t.file_kind = [](SkHost*, std::string_view path) noexcept {
        return quietly(0, [&] { return kindOf(std::string(path)); });
    };
    t.item = [](SkHost*, std::string_view path) noexcept {
        return quietly(SkItem{}, [&] { return itemAt(std::string(path)); });
    };
    t.unlink_file = [](SkHost* host, std::string_view path) noexcept {
        const ScopeExit changed(RepoFacts::forget);
        SharedHost& self = of(host);
        return failing(self.error_, -1, [&] { return unlinkFile(self.error_, std::string(path)); });
    };
    t.list_dir = [](SkHost*, std::string_view folder) noexcept {
        return quietly(std::optional<SkList>(), [&] { return namesIn(std::string(folder)); });
    };
    t.process_running = [](SkHost*, long pid) noexcept { return processRunning(pid); };
    // An existing target is an error and is not overwritten, because copy_options::none allows no
    // replacement.
    t.copy_file = [](SkHost* host, std::string_view from, std::string_view to) noexcept {
        const ScopeExit changed(RepoFacts::forget);
        SharedHost& self = of(host);
        return failing(self.error_, -1, [&] {
            std::error_code failure;
            fs::copy_file(fs::path(from), fs::path(to), fs::copy_options::none, failure);
            if (!failure) return 0;
            self.error_ = "Could not copy " + std::string(from) + " to " + std::string(to) + ": " + failure.message();
            return -1;
        });
    };
    // Wall clock time since the Unix epoch with fractions of a millisecond. It can jump when the
    // system clock is set, so a difference of two values may be negative.
    t.now_ms = [](SkHost*) noexcept {
        return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    t.iso_now = [](SkHost*) noexcept { return isoTimeSeconds(); };

    // There is no sensible answer without this hook, so an unset one is a failure with its own
    // text, as in go_back below.
    t.fetch_published = [](SkHost* host) noexcept {
        SharedHost& self = of(host);
        if (!self.fetchPublished) {
            self.error_ = "nothing to fetch the published version with";
            return std::optional<std::string>();
        }
        return failing(self.error_, std::optional<std::string>(),
                       [&] { return std::optional<std::string>(self.fetchPublished()); });
    };
    t.note_returned_from = [](SkHost* host, std::string_view commit) noexcept {
        SharedHost& self = of(host);
        if (self.noteReturnedFrom) quietly([&] { self.noteReturnedFrom(commit); });
    };
    t.forget_deps = [](SkHost* host) noexcept {
        SharedHost& self = of(host);
        if (self.forgetDeps) quietly([&] { self.forgetDeps(); });
    };
    // An unset hook and a throwing one both mean that there is no known good version.
    t.has_known_good = [](SkHost* host) noexcept {
        SharedHost& self = of(host);
        return self.hasKnownGood ? quietly(0, [&] { return self.hasKnownGood() ? 1 : 0; }) : 0;
    };
    // Three answers: 0 when the hook went back, 1 when it returned false, and -1 when it is unset
    // or threw, with the reason in error_.
    t.go_back = [](SkHost* host, int withOwnChanges) noexcept {
        SharedHost& self = of(host);
        if (!self.goBack) {
            self.error_ = "nothing to go back with";
            return -1;
        }
        return failing(self.error_, -1, [&] { return self.goBack(withOwnChanges != 0) ? 0 : 1; });
    };
    t.restoring = [](SkHost* host, std::string_view text, double done, double target) noexcept {
        SharedHost& self = of(host);
        if (self.restoring) quietly([&] { self.restoring(text, done, target); });
    };
    // Without a hook there is nothing to do, and that counts as success. A hook that throws gives
    // -1 and its text, so it can stop the caller.
    t.take_published = [](SkHost* host, std::string_view commit) noexcept {
        SharedHost& self = of(host);
        if (!self.takePublished) return 0;
        return failing(self.error_, -1, [&] {
            self.takePublished(commit);
            return 0;
        });
    };
    // An unset hook allows going back, since no rule was given; one that throws refuses. The two
    // cases must not be merged into one default.
    t.known_good_allowed = [](SkHost* host, std::string_view commit) noexcept {
        SharedHost& self = of(host);
        return self.knownGoodAllowed ? quietly(0, [&] { return self.knownGoodAllowed(commit) ? 1 : 0; }) : 1;
    };

    // Answers 2 when the signer also had a seed to copy, 1 when only the public point was filled
    // in, and 0 on failure. After 0 the buffers may be partly written and must not be used.
    t.tree_key = [](SkHost* host, std::span<uint8_t, KPQ_P256_PUBLIC_BYTES> p256Public,
                    std::span<uint8_t, KPQ_SEED_BYTES> seed) noexcept {
        return quietly(0, [&] {
            const TreeSigner& signer = of(host).signer_;
            const auto point = signer.key().publicX963();
            std::copy(point.begin(), point.end(), p256Public.begin());
            return signer.copySeed(seed) ? 2 : 1;
        });
    };
    // Gives the fixed 64-byte form of r and s, which p256_verify takes, not the DER form that the
    // sign slot encodes.
    t.p256_sign = [](SkHost* host, std::span<const uint8_t> message,
                     std::span<uint8_t, KPQ_P256_SIGNATURE_BYTES> signature) noexcept {
        return quietly(0, [&] {
            const auto made = of(host).signer_.key().signRaw(message);
            std::copy(made.begin(), made.end(), signature.begin());
            return 1;
        });
    };
    // As with verify, an error while checking gives 0, the same answer as a wrong signature.
    t.p256_verify = [](SkHost* host, std::span<const uint8_t> message,
                       std::span<const uint8_t, KPQ_P256_SIGNATURE_BYTES> signature) noexcept {
        return quietly(0, [&] { return of(host).signer_.p256Verify(message, signature) ? 1 : 0; });
    };
    t.random = [](SkHost*, std::span<uint8_t> buffer) noexcept {
        // Nothing to fill is a success, and an empty span may have a null pointer, which is kept
        // away from RAND_bytes.
        if (buffer.empty()) return 1;
        return RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) == 1 ? 1 : 0;
    };
    // common_dir, ref_fast and append_file stay empty: the module asks git, or reads and writes whole.
}

}  // namespace kestro
