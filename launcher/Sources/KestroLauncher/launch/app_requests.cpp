/*
 * Answers the running application's requests to sign a commit and its reports of prepared work,
 * and looks up refs for the launcher. A signing request gets a sign-result back through the
 * process it came from, with its own id. A report gets no answer: each claim is compared with the
 * checkout on disk, and what matches goes into the launcher's state. The ref lookup turns its
 * failures into an empty answer.
 */
#include "launch/launcher.h"

#include "LauncherUI/source_keeper.h"
#include "base/errors.h"
#include "base/logger.h"
#include "base/sha256.h"
#include "base/text.h"
#include "foundation/json_fields.h"
#include "trust/shared_host.h"
#include "trust/tree_signer.h"

namespace kestro {

void Launcher::handleSign(const nlohmann::json& message, ElectronProcess& process, bool ahead) {
    const nlohmann::json* given = jsonMember(message, "id");
    // Goes back in the answer as the JSON value it came as, whatever its type; a request without
    // an id is answered with null.
    const nlohmann::json id = given ? *given : nlohmann::json(nullptr);
    const auto refuse = [&](const std::string& error) {
        log("signing: refused: " + error);
        process.send({{"op", "sign-result"}, {"id", id}, {"ok", false}, {"error", error}});
    };

    const auto tool = git();
    const auto treeSigner = signer();
    if (!tool || !treeSigner) return refuse("git is not set up yet.");
    const LauncherPaths current = paths();
    std::optional<std::string> signedCommit;
    std::string error;
    try {
        SharedHost host(*tool, *treeSigner, current.app());
        // The commit named here need not be HEAD. A missing one is passed on as empty text.
        if (ahead) {
            signedCommit = sk_sign_commit(host.raw(), jsonString(message, "commit").value_or(""));
        } else {
            // A "commit" given empty, or as anything but text, is still one HEAD must be.
            const nlohmann::json* given = jsonMember(message, "commit");
            // Stays empty for an absent or null commit. Text is taken as it is, and the number 7
            // becomes the text "7".
            std::optional<std::string> expected;
            if (given && !given->is_null()) expected = given->is_string() ? given->get<std::string>() : given->dump();
            signedCommit = sk_sign_head(host.raw(), expected);
        }
        // The host ends with this block, so its reason is copied out while it still exists.
        if (!signedCommit) error = host.error();
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    if (!signedCommit) return refuse(error);
    // HEAD may have brought another lock file, so the dependency record is settled before the
    // application hears of success. A commit signed ahead skips this.
    if (!ahead) state.forgetDepsIfLockMoved(current);
    process.send({{"op", "sign-result"}, {"id", id}, {"ok", true}, {"commit", *signedCommit}});
}

void Launcher::adoptPrepared(const nlohmann::json& message) {
    const LauncherPaths current = paths();
    std::vector<std::string> notes;
    std::optional<std::string> lockHash;
    std::optional<std::string> preparedHead;

    if (const auto reported = jsonString(message, "lockHash")) {
        try {
            // The digest comes from the file on disk, and the reported one only has to equal it.
            const std::string digest = sha256File(current.app() / "bun.lock");
            if (digest == *reported) {
                notes.push_back("dependencies for lock " + shortCommit(digest));
                lockHash = digest;
            }
        } catch (const std::exception&) {
            // unreadable: the report can't be confirmed
        }
    }
    if (const auto reported = jsonString(message, "head")) {
        if (const auto tool = git()) {
            try {
                const std::string head = tool->run({"rev-parse", "HEAD"}, current.app());
                if (head == *reported) {
                    notes.push_back("setup for " + shortCommit(head));
                    preparedHead = head;
                }
            } catch (const std::exception&) {
                // HEAD can't be read: nothing to confirm it with
            }
        }
    }
    // With nothing confirmed, the state is not written and nothing is logged.
    if (notes.empty()) return;
    state.update(current, [&](LauncherState& edited) {
        if (lockHash) edited.bunLockHash = lockHash;
        if (preparedHead) edited.preparedHead = preparedHead;
    });
    std::string joined;
    for (const std::string& note : notes) joined += (joined.empty() ? "" : " and ") + note;
    log("supervisor: Kestro prepared " + joined);
}

// Empty for a ref git can't resolve, for blank output and for a git that fails to run; the caller
// can't tell these apart.
std::optional<std::string> Launcher::refCommit(const GitTool& git, std::string_view ref) const {
    try {
        const ShellResult result =
            git.raw(refCommitQuery(ref), paths().app());
        if (result.code != 0) return std::nullopt;
        const std::string commit(trimWhitespace(result.stdout));
        if (commit.empty()) return std::nullopt;
        return commit;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace kestro
