// The recovery choice "repair": the application's own repair script, taken
// from the last working version (or HEAD), run under Bun with a time limit;
// what it fixed is signed so the next start accepts it.
#include "launch/launcher.h"

#include "LauncherUI/source_keeper.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/text.h"
#include "foundation/json_fields.h"
#include "foundation/pins.h"
#include "install/bun_runtime.h"
#include "trust/shared_host.h"
#include "trust/tree_signer.h"

#include <cerrno>
#include <chrono>
#include <unistd.h>

namespace kestro {

namespace fs = std::filesystem;

namespace {

// The path is inside the repository: the script is read out of a commit with git show, so damage
// to the copy in the working folder doesn't matter.
constexpr std::string_view kScript = "packages/desktop/scripts/launcher-repair.mjs";
// The repair's answer: a route and a message.
constexpr uint64_t kResultBytes = 1 << 20;

// Gives the reason, a blank line, "Output:" and then each output line on its own line. Without a
// recorded failure the reason is empty and no lines follow, so the script still gets a file of the
// same shape.
std::string failureText(const std::optional<Launcher::Failure>& failure) {
    std::string text = failure ? failure->reason : std::string();
    text += "\n\nOutput:";
    if (failure)
        for (const std::string& line : failure->output) text += "\n" + line;
    return text;
}

// A missing variable reads as an empty string, so a caller tests for unset and empty together.
std::string valueOf(const EnvMap& environment, const std::string& name) {
    const auto found = environment.find(name);
    return found == environment.end() ? std::string() : found->second;
}

}  // namespace

// Returns nothing when the fix is in place and signed, otherwise a failure with a reason to show.
// The steps are: find Bun, fetch the script from a commit, clear the old answer, run the script,
// read its answer file, sign HEAD. Exceptions become failures here, so a caller needs no handler
// of its own for them.
std::optional<Launcher::RepairFailure> Launcher::repair() {
    repairUsed = true;
    // The log gets the reason with its control characters escaped; the returned failure carries
    // the text as it came.
    const auto fail = [](const std::string& reason) {
        log("repair: " + escapeControl(reason));
        return std::optional<RepairFailure>(RepairFailure{reason, {}, "Repair didn’t work"});
    };
    try {
        // Inside this function current means the folders. It hides the launcher's member of the
        // same name, which holds the running application.
        const LauncherPaths current = paths();
        const fs::path app = current.app();
        const fs::path work = current.root / "repair";
        const fs::path script = work / "launcher-repair.mjs";
        const fs::path failureFile = work / "failure.txt";
        const fs::path result = work / "result.json";

        Tools made;
        fs::path bunBin;
        try {
            made = tools(false);
            // Bun is taken from the cheapest place that has it: the one already known, then the
            // runtimes at hand, and ensureBun last.
            if (bun)
                bunBin = bun->bin;
            else if (const std::optional<Runtimes> ready = runtimes())
                bunBin = ready->bunBin;
            else
                bunBin = Install::ensureBun(current, baseEnvironment(), options.localBun, windowProgress()).bin;
            createFolders(work);
        } catch (const std::exception& error) {
            return fail("Repair couldn’t set itself up: " + std::string(error.what()));
        }

        // Stays empty when there is no last working version or its ref can't be resolved. The
        // script is still given --known-good then, with an empty value.
        std::string knownGood;
        if (hasKnownGood()) {
            try {
                knownGood = made.git.run({"rev-parse", std::string(SK_KNOWN_GOOD_REF)}, app);
            } catch (const std::exception&) {
                knownGood.clear();
            }
        }

        std::optional<std::string> label;
        std::vector<std::string> refs;
        if (!knownGood.empty()) refs.push_back(knownGood);
        refs.emplace_back("HEAD");
        // The last working version comes first because HEAD may hold the very change that broke
        // the start. The first ref with a non-empty script wins. A ref without the script makes
        // git fail, which just moves on to the next one.
        for (const std::string& ref : refs) {
            std::string text;
            try {
                text = made.git.run({"show", ref + ":" + std::string(kScript)}, app);
            } catch (const std::exception&) {
                continue;
            }
            if (text.empty()) continue;
            try {
                writeFileAtomic(script, text + "\n");
            } catch (const std::exception&) {
                // the script of an earlier repair may still be there
            }
            // The label is for the log line and also marks that a script was found; a commit is
            // shortened, while HEAD stays as it is.
            label = ref == "HEAD" ? ref : shortCommit(ref);
            break;
        }
        if (!label) return fail("This version of Kestro can’t repair itself.");

        try {
            writeFileAtomic(failureFile, failureText(lastFailure));
        } catch (const std::exception&) {
            // the script runs without it
        }
        // An answer left by an earlier repair must never pass for this one's.
        if (::unlink(result.c_str()) != 0) {
            // errno is copied before any other call can change it. ENOENT is the ordinary case of
            // no earlier answer; any other error ends the repair, since the old file could still
            // be read as a new answer.
            const int code = errno;
            if (code != ENOENT)
                return fail("Repair couldn’t set itself up: " +
                            PlatformError::fromErrno(code, "Could not remove " + result.string()).description());
        }

        // The application's environment is just looked up here, for its data folder and server.
        // The script itself runs with the base environment built below.
        const EnvMap child = electronEnvironment();
        fs::path userData;
        // An isolated launcher keeps user data under its own root, so a repair there stays away
        // from the user's real folder. userData stays empty when no folder is found.
        if (current.isolated) {
            userData = current.root / "user-data";
        } else if (const auto folder = userDataFolder()) {
            userData = *folder / "Kestro";
        }
        fs::path dataDir = valueOf(child, "KESTRO_DATA_DIR");
        if (dataDir.empty())
            if (const auto home = userHome()) dataDir = *home / ".kestro";
        // An empty path must not reach the script as a folder to work on, so both have to be known
        // by now.
        if (userData.empty() || dataDir.empty())
            return fail("Repair couldn’t set itself up: Kestro can't find this user's home folder.");

        EnvMap environment = baseEnvironment();
        // Git's own variables go in after the base ones and replace those with the same name.
        for (const auto& [name, value] : made.git.runtimeEnv()) environment[name] = value;
        // The server the application runs for, never one this launcher inherited.
        environment.erase("KESTRO_LAUNCHER_SERVER_ID");
        if (const auto server = child.find("KESTRO_LAUNCHER_SERVER_ID"); server != child.end())
            environment[server->first] = server->second;

        const double seconds = Options::seconds("KESTRO_LAUNCHER_REPAIR_SECONDS", 600, environmentLookup());
        const std::string wholeSeconds = std::to_string(Shell::wholeSeconds(seconds));
        log("repair: running the repair from " + *label + " (" + wholeSeconds + "s)");
        const auto started = std::chrono::steady_clock::now();
        try {
            // The script is told the plain limit, while the process gets repairOvertime on top, so
            // a script that stops at its limit still has time to write result.json. What the call
            // returns isn't looked at: success is judged by that file alone.
            Shell::run(bunBin.string(),
                       {script.string(), "--app", app.string(), "--data-dir", dataDir.string(), "--user-data",
                        userData.string(), "--work", work.string(), "--failure", failureFile.string(), "--log",
                        current.electronLog().string(), "--known-good", knownGood, "--backend", backend(),
                        "--timeout", wholeSeconds, "--result", result.string()},
                       app, environment, current.logs() / "repair.log", seconds + repairOvertime);
        } catch (const std::exception&) {
            return fail("Repair ran out of time.");
        }

        nlohmann::json answer;
        try {
            // With exceptions turned off, broken JSON gives a discarded value, which is not an
            // object. An unreadable file and a malformed one therefore both end in the same
            // message below.
            answer = nlohmann::json::parse(readFile(result, kResultBytes), nullptr, false);
        } catch (const std::exception&) {
            answer = nlohmann::json();
        }
        if (!answer.is_object()) return fail("Repair stopped without an answer.");

        const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const std::string message = jsonString(answer, "message").value_or("");
        log("repair: " + escapeControl(jsonString(answer, "route").value_or("?")) + " finished in " +
            std::to_string(Shell::wholeSeconds(took)) + "s: " + escapeControl(message));

        const auto ok = answer.find("ok");
        // Success needs a real boolean true. A missing field, the number 1 or the string "true"
        // counts as a failed repair.
        if (ok != answer.end() && ok->is_boolean() && ok->get<bool>()) {
            SharedHost host(made.git, *made.signer, app);
            // Signing comes after the script has finished, so it covers the HEAD the script left
            // behind. If it fails, the repair is reported as failed and repaired stays unset, even
            // though the script said ok.
            if (!sk_sign_head(host.raw())) return fail("Repair couldn’t save its fix: " + host.error());
            repaired = true;
            return std::nullopt;
        }
        return fail(message.empty() ? "Repair couldn’t fix it." : message);
    } catch (const std::exception& error) {
        // Nothing else is expected to throw; the user still gets a reason.
        return fail("Repair couldn’t set itself up: " + std::string(error.what()));
    }
}

}  // namespace kestro
