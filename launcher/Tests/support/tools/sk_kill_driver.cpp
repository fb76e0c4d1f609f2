// kestro-sk-kill-driver: runs one source-keeper operation on a checkout
// through the launcher's host table, and kills itself with SIGKILL just before
// the table's N-th slot call, as a launcher dying at that point would. With
// N = 0 it runs to the end and prints "calls <slot calls> result <result>".
//
// usage: kestro-sk-kill-driver OPERATION APP ROOT KILL-AT [ARGUMENT]
//   move TARGET           sk_move_head fast-forward, without force
//   pull-forward PUBLISHED sk_pull_forward_after_failure, fetching from the bare repository PUBLISHED
//   return                sk_return_to_known_good, automatic
//   heal PUBLISHED        sk_heal_returned_version, fetching from PUBLISHED
//   accept                TreeSigner::acceptOutsideChanges of the changes found now (result 1: accepted)
//   settle                sk_settle_interrupted_move
// The tree-signing key comes from KESTRO_LAUNCHER_KEY_FILE; git runs with
// HOME's empty configuration. Log lines go to standard error.
//
// With KESTRO_KILL_GIT=<call>:<lock>:<microseconds> git runs through a wrapper
// that counts the calls that write the index, HEAD or refs (update-ref,
// read-tree, checkout, stash, reset, merge, notes add). The call-th of them is watched: once it
// created its lock-th lock file, and the microseconds passed, git and then
// this process are killed, as a launcher and its git dying together would be
// (when git ends first, only this process is). Call 0 only counts; the end
// line then also says "git <writing calls>".
#include "LauncherUI/source_keeper.h"
#include "base/logger.h"
#include "foundation/paths.h"
#include "support/checkout.h"
#include "trust/shared_host.h"
#include "trust/tree_signer.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace {

using namespace kestro;
namespace fs = std::filesystem;

long calls = 0;
long killAt = 0;

void nextCall() {
    if (++calls == killAt) std::raise(SIGKILL);
}

// The slot, counted before each call.
template <typename Result, typename... Args>
void counted(std::function<Result(Args...)>& slot) {
    if (!slot) return;
    slot = [real = slot](Args... args) -> Result {
        nextCall();
        return real(std::forward<Args>(args)...);
    };
}

void countEverySlot(SkHost& t) {
    counted(t.git);
    counted(t.git_input);
    counted(t.sign);
    counted(t.verify);
    counted(t.log);
    counted(t.progress);
    counted(t.fail);
    counted(t.error);
    counted(t.read_file);
    counted(t.write_file);
    counted(t.remove_file);
    counted(t.remove_dir);
    counted(t.file_kind);
    counted(t.copy_file);
    counted(t.now_ms);
    counted(t.common_dir);
    counted(t.fetch_published);
    counted(t.ref_fast);
    counted(t.note_returned_from);
    counted(t.forget_deps);
    counted(t.iso_now);
    counted(t.has_known_good);
    counted(t.go_back);
    counted(t.restoring);
    counted(t.append_file);
    counted(t.tree_key);
    counted(t.p256_sign);
    counted(t.p256_verify);
    counted(t.random);
    counted(t.take_published);
    counted(t.known_good_allowed);
    counted(t.item);
    counted(t.unlink_file);
    counted(t.list_dir);
    counted(t.process_running);
}

// What failed, with the system's reason, on standard error; the status to end with.
int failed(const std::string& what, int error = errno) {
    std::fprintf(stderr, "kestro-sk-kill-driver: %s: %s\n", what.c_str(), std::strerror(error));
    return 70;
}

int usage() {
    std::fputs("usage: kestro-sk-kill-driver move|pull-forward|return|heal|accept|settle APP ROOT KILL-AT [ARGUMENT]\n",
               stderr);
    return 64;
}


// The wrapper git runs through: counts the writing calls in a file and hands
// the chosen one to this program's --kill-git mode.
bool writeGitWrapper(const fs::path& script, const fs::path& counter, const std::string& self, long call, long lock,
                     long micros) {
    const std::string text = "#!/bin/sh\n"
                             "case \"$1\" in\n"
                             "update-ref|read-tree|checkout|stash|reset|merge) ;;\n"
                             "notes) case \" $* \" in *\" add \"*) ;; *) exec /usr/bin/git \"$@\" ;; esac ;;\n"
                             "*) exec /usr/bin/git \"$@\" ;;\n"
                             "esac\n"
                             "n=0; [ -f '" + counter.string() + "' ] && read n < '" + counter.string() + "'\n"
                             "n=$((n + 1)); echo $n > '" + counter.string() + "'\n"
                             "[ \"$n\" = " + std::to_string(call) + " ] && exec '" + self + "' --kill-git " +
                             std::to_string(lock) + " " + std::to_string(micros) + " /usr/bin/git \"$@\"\n"
                             "exec /usr/bin/git \"$@\"\n";
    std::FILE* file = std::fopen(script.c_str(), "w");
    if (file == nullptr || std::fputs(text.c_str(), file) < 0 || std::fclose(file) != 0 ||
        ::chmod(script.c_str(), 0755) != 0) {
        failed("cannot write " + script.string());
        return false;
    }
    return true;
}

// Runs git (argv from the real git on) in the checkout; once it created its
// lock-th lock file in the git folder or a refs folder, and the microseconds
// passed, kills it and then the driver that ran it.
int killGit(long lock, long micros, char** argv) {
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0) return failed("inotify_init1");
    for (const char* folder : {".git", ".git/refs", ".git/refs/heads", ".git/refs/kestro", ".git/refs/notes"})
        ::inotify_add_watch(watch, folder, IN_CREATE);
    pid_t git = -1;
    if (const int error = ::posix_spawn(&git, argv[0], nullptr, nullptr, argv, environ); error != 0)
        return failed(std::string("cannot start ") + argv[0], error);
    const pid_t driver = ::getppid();
    long locks = 0;
    for (;;) {
        pollfd ready{watch, POLLIN, 0};
        ::poll(&ready, 1, 1);
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                const std::string_view name = event->len > 0 ? event->name : "";
                if (name.ends_with(".lock") && ++locks == lock) {
                    if (micros > 0) ::usleep(static_cast<useconds_t>(micros));
                    ::kill(git, SIGKILL);
                    ::waitpid(git, nullptr, 0);
                    ::kill(driver, SIGKILL);
                    return 137;
                }
                at += sizeof(inotify_event) + event->len;
            }
        }
        int status = 0;
        if (::waitpid(git, &status, WNOHANG) == git) {
            ::kill(driver, SIGKILL);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 4 && std::string_view(argv[1]) == "--kill-git")
        return killGit(std::strtol(argv[2], nullptr, 10), std::strtol(argv[3], nullptr, 10), argv + 4);
    if (argc < 5) return usage();
    const std::string operation = argv[1];
    const fs::path app = argv[2];
    const fs::path root = argv[3];
    killAt = std::strtol(argv[4], nullptr, 10);
    const std::string argument = argc > 5 ? argv[5] : "";
    static Logger& logger = *new Logger(root / "driver.log");
    Logger::setShared(&logger);

    GitTool git = test::plainGit(root / "home");
    const fs::path counter = root / "kill-git.count";
    const char* killGitAt = std::getenv("KESTRO_KILL_GIT");
    if (killGitAt != nullptr) {
        long call = 0, lock = 0, micros = 0;
        if (std::sscanf(killGitAt, "%ld:%ld:%ld", &call, &lock, &micros) != 3) return usage();
        char self[PATH_MAX];
        const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (length <= 0) return failed("readlink /proc/self/exe");
        self[length] = '\0';
        fs::remove(counter);
        if (!writeGitWrapper(root / "kill-git.sh", counter, self, call, lock, micros)) return 70;
        git.bin = (root / "kill-git.sh").string();
    }
    const TreeSigner signer(LauncherPaths{root, true, std::nullopt});
    SharedHost host(git, signer, app);
    host.hasKnownGood = [&] {
        return git.raw({"rev-parse", "--verify", "--quiet", "refs/kestro/known-good^{commit}"}, app).code == 0;
    };
    host.fetchPublished = [&] {
        git.run({"fetch", "-q", "--no-tags", argument, "+refs/heads/main:refs/kestro/published-candidate"}, app);
        const std::string tip = git.run({"rev-parse", "--verify", "refs/kestro/published-candidate^{commit}"}, app);
        git.run({"update-ref", std::string(SK_PUBLISHED_REF), tip}, app);
        return tip;
    };
    SkHost* t = host.raw();
    countEverySlot(*t);

    int result = 0;
    if (operation == "move")
        result = sk_move_head(t, argument, 1, 0);
    else if (operation == "pull-forward")
        result = sk_pull_forward_after_failure(t);
    else if (operation == "return")
        result = sk_return_to_known_good(t, 1);
    else if (operation == "heal")
        result = sk_heal_returned_version(t);
    else if (operation == "settle")
        sk_settle_interrupted_move(t);
    else if (operation == "accept") {
        try {
            const std::optional<OutsideChanges> changes = signer.outsideChanges(git, app);
            result = !changes || signer.acceptOutsideChanges(*changes, git, app) ? 1 : 0;
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "failed: %s\n", failure.what());
            result = -1;
        }
    } else
        return usage();
    if (result < 0 && operation != "accept") std::fprintf(stderr, "failed: %s\n", host.error().c_str());
    std::printf("calls %ld result %d", calls, result);
    if (killGitAt != nullptr) {
        long writing = 0;
        if (std::FILE* file = std::fopen(counter.c_str(), "r")) {
            if (std::fscanf(file, "%ld", &writing) != 1) writing = 0;
            std::fclose(file);
        }
        std::printf(" git %ld", writing);
    }
    std::printf("\n");
    return 0;
}
