#pragma once

#include "support/forked.h"
#include "support/release_signer.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestro::test {

// Release keys made for one run of a test program. A child started by
// runChildTest signs with its parent's keys, handed over in its environment.
struct RunKeys {
    ReleaseKey key;    // pinned as "release-key" unless a child sets its own pins
    ReleaseKey other;  // pinned nowhere
};
const RunKeys& runKeys();

// Pins runKeys().key as "release-key" through KESTRO_APP_RELEASE_PUBLIC_KEY
// (read by builds that are not published) before any test runs, except in a
// child, whose environment is the test's to choose. A test program that wants
// it registers it: ::testing::AddGlobalTestEnvironment(new PinnedRunKey).
class PinnedRunKey : public ::testing::Environment {
public:
    void SetUp() override;
};

using ChildEnv = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Runs the DISABLED_ test `name` ("Suite.DISABLED_Name") of `program` (this
// test program by default) in a fresh process with the environment changes
// given, as a child that keeps the run's keys, and expects it to pass.
void runChildTest(const std::string& name, const ChildEnv& env = {},
                  const std::optional<std::filesystem::path>& program = std::nullopt);

}  // namespace kestro::test
