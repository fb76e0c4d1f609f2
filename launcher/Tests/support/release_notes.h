#pragma once

// Signed source release notes on commits of a repository a test makes. Header
// only: include it from tests linked with the trust library.

#include "foundation/git_tool.h"
#include "support/release_signer.h"
#include "support/run_keys.h"
#include "support/temp_dir.h"
#include "trust/app_release.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace kestro::test {

// Notes the commit of the repository at `work` with a source release of the
// branch at this generation, signed as "release-key" by the key (the pinned
// run key unless given). The note's text passes through `scratch`/note.txt.
inline void addSourceReleaseNote(const GitTool& git, const std::filesystem::path& work,
                                 const std::filesystem::path& scratch, const std::string& commit,
                                 const std::string& branch, int64_t generation, const ReleaseKey* key = nullptr,
                                 const EnvMap& env = GitTool::identityEnv()) {
    Release release;
    release.branch = branch;
    release.commit = commit;
    release.tree = git.run({"rev-parse", commit + "^{tree}"}, work);
    release.issuedAt = generation;
    writeFile(scratch / "note.txt", sourceReleaseNote(key ? *key : runKeys().key, "release-key", release));
    git.run({"notes", "--ref=" + std::string(AppRelease::notesRef), "add", "-f", "-F", (scratch / "note.txt").string(),
             commit},
            work, env);
}

}  // namespace kestro::test
