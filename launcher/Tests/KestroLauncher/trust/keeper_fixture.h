#pragma once

// A checkout with a bare "published" repository beside it, and a host table
// whose hooks the launcher would fill: the published version fetched from the
// bare repository, the known-good ref, the return by a nested call, and
// recorders for the rest.

#include "LauncherUI/source_keeper.h"
#include "base/errors.h"
#include "support/checkout.h"
#include "support/log_capture.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestro::test {

// A commit id as the log lines give it.
inline std::string s12(const std::string& id) { return id.substr(0, 12); }

// The author and committer of the source keeper's commits, as git shows them.
inline const std::string kKeeperIdentity = "Kestro <" + std::string(SK_IDENTITY_EMAIL) + ">";

class KeeperTest : public CheckoutTest {
protected:
    using Files = std::map<std::string, std::optional<std::string>>;

    std::filesystem::path published = dir / "published.git";
    std::filesystem::path journal = checkout.app / ".git" / std::string(SK_JOURNAL_FILE);

    // What the hooks saw.
    int fetches = 0;
    std::vector<std::string> taken, notedReturns, restores;
    int forgotten = 0;
    std::optional<std::string> veto;                      // takePublished refuses with this text
    std::function<bool(bool withOwnChanges)> goBack;      // the route back; a nested return when unset
    std::function<std::string()> fetch;                   // the published version; from the bare repository when unset

    void SetUp() override { checkout.git.run({"init", "-q", "--bare", "-b", "main", published.string()}); }

    std::string run(const std::vector<std::string>& arguments, const EnvMap& env = {}) const {
        return checkout.run(arguments, env);
    }
    std::string commit(const Files& files, const std::string& message = "change") {
        return checkout.commit(files, message);
    }
    // A commit of the files on top of the parent (HEAD is left detached there).
    std::string commitOn(const std::string& parent, const Files& files, const std::string& message = "change") {
        run({"checkout", "-q", "--detach", parent});
        return commit(files, message);
    }
    // HEAD on main at the commit, files and index its.
    void at(const std::string& commit) { run({"checkout", "-q", "-f", "-B", "main", commit}); }
    void publish(const std::string& commit) {
        run({"push", "-q", "--force", published.string(), commit + ":refs/heads/main"});
    }
    void knownGood(const std::string& commit) { run({"update-ref", std::string(SK_KNOWN_GOOD_REF), commit}); }
    void setRef(std::string_view ref, const std::string& commit) { run({"update-ref", std::string(ref), commit}); }
    std::optional<std::string> ref(std::string_view name) const {
        const ShellResult result = checkout.git.raw({"rev-parse", "--verify", "--quiet", std::string(name) + "^{commit}"},
                                                    checkout.app);
        if (result.code != 0) return std::nullopt;
        return run({"rev-parse", std::string(name) + "^{commit}"});
    }

    // Signed by this install, as every version the launcher ran is.
    void sign(const std::string& revision) {
        SharedHost plain = checkout.host(mine);
        ASSERT_TRUE(sk_sign_commit(plain.raw(), revision)) << plain.error();
    }
    bool isSigned(const std::string& revision) {
        SharedHost plain = checkout.host(mine);
        return sk_commit_is_signed(plain.raw(), run({"rev-parse", revision})) == 1;
    }

    std::string head() const { return run({"rev-parse", "HEAD"}); }
    std::string tree(const std::string& revision) const { return run({"rev-parse", revision + "^{tree}"}); }
    std::string parents(const std::string& revision) const { return run({"log", "-1", "--format=%P", revision}); }
    std::string message(const std::string& revision) const { return run({"log", "-1", "--format=%B", revision}); }
    std::string committer(const std::string& revision) const { return run({"log", "-1", "--format=%cn <%ce>", revision}); }
    std::string status() const { return run({"status", "--porcelain=v1", "--untracked-files=all"}); }
    std::string file(const std::string& path) const { return readFile(checkout.app / path); }
    std::string show(const std::string& revision, const std::string& path) const {
        return run({"show", revision + ":" + path});
    }

    // The launcher's host table on the checkout, with its hooks.
    std::unique_ptr<SharedHost> host() {
        auto made = std::make_unique<SharedHost>(checkout.git, *mine.signer, checkout.app);
        SharedHost& shared = *made;
        shared.fetchPublished = [this] {
            ++fetches;
            if (fetch) return fetch();
            run({"fetch", "-q", "--no-tags", published.string(), "+refs/heads/main:refs/kestro/published-candidate"});
            const std::string tip = run({"rev-parse", "--verify", "refs/kestro/published-candidate^{commit}"});
            run({"update-ref", std::string(SK_PUBLISHED_REF), tip});
            return tip;
        };
        shared.takePublished = [this](std::string_view commit) {
            taken.emplace_back(commit);
            if (veto) throw LauncherError(*veto);
        };
        shared.hasKnownGood = [this] { return ref(SK_KNOWN_GOOD_REF).has_value(); };
        shared.noteReturnedFrom = [this](std::string_view commit) { notedReturns.emplace_back(commit); };
        shared.forgetDeps = [this] { ++forgotten; };
        shared.restoring = [this](std::string_view text, double, double) { restores.emplace_back(text); };
        shared.goBack = [this](bool withOwnChanges) {
            if (goBack) return goBack(withOwnChanges);
            const std::unique_ptr<SharedHost> nested = host();
            const int answer = sk_return_to_known_good(nested->raw(), withOwnChanges ? 1 : 0);
            if (answer < 0) throw LauncherError(nested->error());
            return answer == 0;
        };
        return made;
    }
};

}  // namespace kestro::test
