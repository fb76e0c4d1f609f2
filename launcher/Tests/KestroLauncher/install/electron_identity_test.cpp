#include "install/electron_identity.h"

#include "foundation/deployment.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace kestro;
using kestro::test::ScopedEnv;

TEST(ElectronIdentity, TheRequirementNamesTheIdentifierAndTheDeploymentsTeam) {
    EXPECT_EQ(ElectronIdentity::requirement(),
              "anchor apple generic and identifier \"com.kestro.app\" and certificate leaf[subject.OU] = \"" +
                  Deployment::appleTeamID() + "\"");
    EXPECT_EQ(&ElectronIdentity::requirement(), &ElectronIdentity::requirement());
}

TEST(ElectronIdentity, OnlyTheDigitOneOptsIntoUnsignedCodeAndItIsReadAtEachUse) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"1", true},       {" 1\n", true},   {"\t1\r\n", true}, {std::nullopt, false}, {"", false},
        {"true", false},   {"yes", false},   {"01", false},     {"1.0", false},        {"1 1", false},
    };
    for (const auto& [value, optedIn] : cases) {
        const ScopedEnv set("KESTRO_LAUNCHER_UNSIGNED_ELECTRON", value);
        EXPECT_EQ(ElectronIdentity::unsignedOptIn(), optedIn) << (value ? "\"" + *value + "\"" : "unset");
    }
}
