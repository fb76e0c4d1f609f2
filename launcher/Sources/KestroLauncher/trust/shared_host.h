#pragma once

#include "LauncherUI/source_keeper.h"
#include "foundation/git_tool.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestro {

class TreeSigner;

// Owns one source-keeper host table for one checkout: git through the git
// wrapper, files, the tree signer's keys, secure random bytes and the log,
// plus hooks back into the launcher. Made for one source-keeper call (or a
// short group of them) and used only by the thread that made it; the tree
// signer must outlive it. No exception leaves a slot: a hook that throws
// becomes the slot's failure result with the error's text in `error()`.
class SharedHost {
public:
    SharedHost(GitTool git, const TreeSigner& signer, std::filesystem::path app);
    SharedHost(const SharedHost&) = delete;
    SharedHost& operator=(const SharedHost&) = delete;

    // The table to pass to sk_ functions; valid for the object's life.
    SkHost* raw() { return &table_; }
    // The last failure text; "" at first.
    const std::string& error() const { return error_; }

    // The launcher root for the root-level files; the tree signer's root at first.
    const std::optional<std::filesystem::path>& root() const { return root_; }
    void setRoot(std::optional<std::filesystem::path> root);

    // Hooks into the launcher; unset ones behave as documented on their slots.
    std::function<void(std::string_view text, double done, double target)> progress;
    std::function<std::string()> fetchPublished;  // the published commit id; throws on failure
    std::function<void(std::string_view commit)> noteReturnedFrom;
    std::function<void()> forgetDeps;
    std::function<bool()> hasKnownGood;
    std::function<void(std::string_view commit)> takePublished;  // throws to refuse
    std::function<bool(std::string_view commit)> knownGoodAllowed;
    std::function<bool(bool withOwnChanges)> goBack;  // true when it went back; throws on failure
    std::function<void(std::string_view text, double done, double target)> restoring;

private:
    static SharedHost& of(SkHost* host) { return *static_cast<SharedHost*>(host->ctx); }
    void fillSlots();

    GitTool git_;
    const TreeSigner& signer_;
    std::filesystem::path app_;
    std::optional<std::filesystem::path> root_;
    std::string error_;
    SkHost table_;
};

}  // namespace kestro
