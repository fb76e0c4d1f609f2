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
//   settle                sk_settle_interrupted_move
// The tree-signing key comes from KESTRO_LAUNCHER_KEY_FILE; git runs with
// HOME's empty configuration. Log lines go to standard error.

#include "LauncherUI/source_keeper.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "support/checkout.h"
#include "trust/shared_host.h"
#include "trust/tree_signer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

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
}

int usage() {
    std::fputs("usage: kestro-sk-kill-driver move|pull-forward|return|heal|settle APP ROOT KILL-AT [ARGUMENT]\n", stderr);
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return usage();
    const std::string operation = argv[1];
    const fs::path app = argv[2];
    const fs::path root = argv[3];
    killAt = std::strtol(argv[4], nullptr, 10);
    const std::string argument = argc > 5 ? argv[5] : "";
    static Logger& logger = *new Logger(root / "driver.log");
    Logger::setShared(&logger);

    const GitTool git = test::plainGit(root / "home");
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
    else
        return usage();
    if (result < 0) std::fprintf(stderr, "failed: %s\n", host.error().c_str());
    std::printf("calls %ld result %d\n", calls, result);
    return 0;
}
