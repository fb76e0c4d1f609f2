#pragma once

#include "foundation/git_tool.h"
#include "foundation/paths.h"
#include "trust/outside_changes.h"
#include "trust/p256_key.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

class KeyStore;

// The keys that sign this install's checkout trees: a P-256 key and, when it
// could be had, a 32-byte ML-DSA-44 seed. They live in the files that
// KESTRO_LAUNCHER_KEY_FILE names (the key, and the seed at that path plus
// ".mldsa44"), or else in the user's keychain; they are made on first use and
// never replaced. Made once per launcher and unchanged afterwards, so its
// members may be read from any thread.
class TreeSigner {
public:
    static constexpr std::string_view keychainService = "app.kestro.launcher.tree-signing";

    // Loads or creates the keys and publishes the public key in <root>/signing.pub.
    // Throws LauncherError or PlatformError when the P-256 key can't be loaded
    // or made, or signing.pub can't be written. A missing seed is only logged.
    explicit TreeSigner(const LauncherPaths& paths);
    // The same with the keychain given; it is used only when no key file is named.
    TreeSigner(const LauncherPaths& paths, KeyStore& keychain);
    TreeSigner(const TreeSigner&) = delete;
    TreeSigner& operator=(const TreeSigner&) = delete;

    const P256Key& key() const { return key_; }
    bool hasSeed() const { return hasSeed_; }
    // Copies the ML-DSA-44 seed into out; false, and out untouched, without one.
    bool copySeed(std::span<uint8_t, 32> out) const;
    // The launcher root: where signing.pub and the source keeper's root files live.
    const std::filesystem::path& root() const { return root_; }

    // Whether a classical note (base64 of a DER signature, white space around
    // allowed) is this install's signature over the tree.
    bool verify(std::string_view tree, std::string_view note) const;
    // Whether r ‖ s (64 bytes; any other length is not) is this install's
    // P-256 signature over the message.
    bool p256Verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const;

    // What a tree signature covers: "kestro-tree-v1\n<tree>\n".
    static std::string treeMessage(std::string_view tree);

    // The changes in the checkout since the last version this install signed;
    // none when the checkout is clean and HEAD is signed. Throws what the git
    // wrapper throws.
    std::optional<OutsideChanges> outsideChanges(const GitTool& git, const std::filesystem::path& app) const;
    // Takes in the changes the user saw as a signed HEAD: true when done (or
    // nothing is left to take in); false when the checkout changed since they
    // were found, so they must be shown again. An apply journal that no
    // settling could finish on the accepted HEAD ends with it. Throws
    // LauncherError when signing fails, and what the git wrapper throws.
    bool acceptOutsideChanges(const OutsideChanges& changes, const GitTool& git,
                              const std::filesystem::path& app) const;

private:
    static std::vector<std::string> changedFiles(const GitTool& git, const std::filesystem::path& app);
    static std::string workingTree(const GitTool& git, const std::filesystem::path& app);
    std::optional<std::string> newestSignedAncestor(const GitTool& git, const std::filesystem::path& app,
                                                    const std::string& head) const;
    // sk_commit_signed through a fresh host; only 1 counts.
    bool commitSigned(const GitTool& git, const std::filesystem::path& app, const std::string& commit,
                      const std::string& tree) const;

    TreeSigner(std::filesystem::path root, const std::optional<std::filesystem::path>& keyFile, KeyStore* keychain);

    std::filesystem::path root_;
    P256Key key_;
    // Wiped when it goes, a construction that fails half-way included.
    struct Seed {
        std::array<uint8_t, 32> bytes{};
        ~Seed();
    };
    Seed seed_;
    bool hasSeed_ = false;
};

}  // namespace kestro
