/*
 * Keeps one pair of release keys per process and carries it into child processes through
 * environment variables. runChildTest sets the variables and the child's first runKeys call parses
 * them, so both processes sign with the same keys.
 */
#include "support/run_keys.h"

#include "support/bundled_self.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <memory>

namespace kestro::test {

namespace fs = std::filesystem;

const RunKeys& runKeys() {
    // Allocated and not freed, so the keys stay usable during static destruction. Malformed handed
    // text makes value() throw.
    static const RunKeys& keys = *new RunKeys{[] {
        const char* handed = std::getenv("KESTRO_TEST_RELEASE_KEY");
        return handed ? parseReleaseKeyFile(handed).value() : makeReleaseKey();
    }(), [] {
        const char* handed = std::getenv("KESTRO_TEST_OTHER_KEY");
        return handed ? parseReleaseKeyFile(handed).value() : makeReleaseKey();
    }()};
    return keys;
}

void PinnedRunKey::SetUp() {
    if (std::getenv("KESTRO_TEST_CHILD") != nullptr) return;
    ::setenv("KESTRO_APP_RELEASE_PUBLIC_KEY", pinEntry("release-key", runKeys().key).c_str(), 1);
}

void runChildTest(const std::string& name, const ChildEnv& env, const std::optional<fs::path>& program) {
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    scoped.push_back(std::make_unique<ScopedEnv>("KESTRO_TEST_CHILD", "1"));
    scoped.push_back(std::make_unique<ScopedEnv>("KESTRO_TEST_RELEASE_KEY", releaseKeyFileText(runKeys().key)));
    scoped.push_back(std::make_unique<ScopedEnv>("KESTRO_TEST_OTHER_KEY", releaseKeyFileText(runKeys().other)));
    // Applied after the three above, so a caller's entry for the same variable comes last.
    for (const auto& [variable, value] : env) scoped.push_back(std::make_unique<ScopedEnv>(variable, value));
    const auto result = runOneTest(program.value_or(fs::read_symlink("/proc/self/exe")), name);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // A filter that matches no test also exits with 0, so the output must show that one ran.
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
}

}  // namespace kestro::test
