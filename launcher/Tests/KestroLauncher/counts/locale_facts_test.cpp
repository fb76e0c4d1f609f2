/*
 * Checks how time zone, region and language are read from environment variables and an etc folder,
 * and which combinations count as an opt-in region. The variables come from a map and the etc
 * folder is a temporary one or a missing one, so the settings of the machine running the tests
 * play no part.
 */
#include "counts/locale_facts.h"

#include "support/temp_dir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>

using namespace kestro;
using namespace kestro::test;

namespace {

// A name missing from the map gives nullopt while a name mapped to "" gives an empty string, so a
// case can tell unset from empty. The map is moved into the closure, which keeps the lookup valid
// after the call.
EnvLookup lookup(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
        const auto found = values.find(name);
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

}  // namespace

TEST(LocaleFacts, TheTimeZoneComesFromTzThenTheLocaltimeLinkThenTheTimezoneFile) {
    TempDir etc;
    std::filesystem::create_symlink("/usr/share/zoneinfo/Europe/Paris", etc / "localtime");
    writeFile(etc / "timezone", "Asia/Tokyo\n");
    // The link and the file are present for these cases, so TZ has to win over both. An empty TZ
    // still counts as set and gives UTC, not the link's Europe/Paris. A leading colon or zoneinfo
    // folder is dropped from the zone.
    const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
        {{{"TZ", "America/New_York"}}, "America/New_York"},
        {{{"TZ", ":Europe/Berlin"}}, "Europe/Berlin"},
        {{{"TZ", "/usr/share/zoneinfo/Asia/Seoul"}}, "Asia/Seoul"},
        {{{"TZ", ""}}, "UTC"},
        {{}, "Europe/Paris"},
    };
    for (const auto& [env, zone] : cases) {
        SCOPED_TRACE(zone);
        EXPECT_EQ(LocaleFacts::read(lookup(env), etc.path()).timeZone, zone);
    }
    // With the link gone the file is used, without its newline; with both gone the zone is empty,
    // not UTC.
    std::filesystem::remove(etc / "localtime");
    EXPECT_EQ(LocaleFacts::read(lookup({}), etc.path()).timeZone, "Asia/Tokyo");
    std::filesystem::remove(etc / "timezone");
    EXPECT_EQ(LocaleFacts::read(lookup({}), etc.path()).timeZone, "");
}

TEST(LocaleFacts, LanguageAndRegionComeFromTheFirstLocaleVariableSet) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string language;
        std::string region;
    };
    // Unlike TZ, an empty LC_ALL is passed over, so LC_MESSAGES gives it_IT before LANG is looked
    // at. The region is put in upper case: pt_br gives BR. C and POSIX name no language.
    const Case cases[] = {
        {{{"LANG", "fr_CA.UTF-8"}}, "fr", "CA"},
        {{{"LANG", "de_DE@euro"}}, "de", "DE"},
        {{{"LANG", "en"}}, "en", ""},
        {{{"LANG", "C.UTF-8"}}, "", ""},
        {{{"LANG", "POSIX"}}, "", ""},
        {{{"LC_ALL", "pt_br"}, {"LANG", "en_US.UTF-8"}}, "pt", "BR"},
        {{{"LC_ALL", ""}, {"LC_MESSAGES", "it_IT.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "it", "IT"},
        {{}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language + "_" + c.region);
        const LocaleFacts facts = LocaleFacts::read(lookup(c.env), "/nonexistent");
        EXPECT_EQ(facts.language, c.language);
        EXPECT_EQ(facts.region, c.region);
    }
}

TEST(LocaleFacts, OptInRegionsByZoneRegionOrFrenchCanada) {
    // The fields are time zone, region, language. New York isn't opt-in with US but is with DE,
    // and Vancouver with CA is only for fr.
    const std::pair<LocaleFacts, bool> cases[] = {
        {{"Europe/Paris", "", ""}, true},
        {{"Asia/Seoul", "US", "en"}, true},
        {{"GB-Eire", "", ""}, true},
        {{"America/New_York", "US", "en"}, false},
        {{"America/New_York", "DE", "de"}, true},
        {{"America/Vancouver", "CA", "fr"}, true},
        {{"America/Vancouver", "CA", "en"}, false},
        {{"UTC", "", ""}, false},
        {{"", "", ""}, false},
    };
    for (const auto& [facts, optIn] : cases) {
        SCOPED_TRACE(facts.timeZone + " " + facts.region + " " + facts.language);
        EXPECT_EQ(facts.optInRegion(), optIn);
    }
}
