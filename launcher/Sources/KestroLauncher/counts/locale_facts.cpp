/*
 * Works out a time zone, region and language from environment variables and the system's zone
 * files, then decides from them whether the counts need an explicit grant. read() fills the
 * fields, leaving the zone to zoneOf(), which tries its sources in order; optInRegion() compares
 * the result with two fixed tables. A field that no source settles stays empty and matches neither
 * table.
 */
#include "counts/locale_facts.h"

#include "base/files.h"
#include "base/text.h"

#include <algorithm>
#include <array>
#include <climits>
#include <string_view>
#include <unistd.h>

namespace kestro {

namespace {

// Matching is by exact text, so older aliases such as "GB" stand beside "Europe/London". The size
// must equal the number of names: a larger one would leave empty entries at the end, and an
// unknown, empty zone would then match.
constexpr std::array<std::string_view, 77> kOptInZones = {
    "Europe/Amsterdam", "Europe/Athens",      "Europe/Berlin",    "Europe/Bratislava",   "Europe/Brussels",
    "Europe/Bucharest", "Europe/Budapest",    "Europe/Busingen",  "Europe/Copenhagen",   "Europe/Dublin",
    "Europe/Helsinki",  "Europe/Lisbon",      "Europe/Ljubljana", "Europe/Luxembourg",   "Europe/Madrid",
    "Europe/Malta",     "Europe/Mariehamn",   "Europe/Nicosia",   "Europe/Oslo",         "Europe/Paris",
    "Europe/Prague",    "Europe/Riga",        "Europe/Rome",      "Europe/Sofia",        "Europe/Stockholm",
    "Europe/Tallinn",   "Europe/Vaduz",       "Europe/Vienna",    "Europe/Vilnius",      "Europe/Warsaw",
    "Europe/Zagreb",    "Europe/London",      "Europe/Belfast",   "Europe/Guernsey",     "Europe/Isle_of_Man",
    "Europe/Jersey",    "Europe/Gibraltar",   "Asia/Nicosia",     "Asia/Famagusta",      "Atlantic/Azores",
    "Atlantic/Canary",  "Atlantic/Madeira",   "Atlantic/Reykjavik", "Africa/Ceuta",      "Arctic/Longyearbyen",
    "America/Cayenne",  "America/Guadeloupe", "America/Martinique", "America/Marigot",   "Indian/Reunion",
    "Indian/Mayotte",   "Eire",               "GB",               "GB-Eire",             "Iceland",
    "Poland",           "Portugal",           "CET",              "EET",                 "MET",
    "WET",              "Asia/Seoul",         "ROK",              "Asia/Shanghai",       "Asia/Chongqing",
    "Asia/Chungking",   "Asia/Harbin",        "Asia/Urumqi",      "Asia/Kashgar",        "PRC",
    "America/Montreal", "America/Toronto",    "America/Blanc-Sablon", "America/Nipigon", "America/Thunder_Bay",
    "Canada/Eastern",   "Atlantic/Jan_Mayen",
};

constexpr std::array<std::string_view, 37> kOptInRegions = {
    "AT", "BE", "BG", "HR", "CY", "CZ", "DK", "EE", "FI", "FR", "DE", "GR", "HU", "IE", "IT", "LV", "LT", "LU", "MT",
    "NL", "PL", "PT", "RO", "SK", "SI", "ES", "SE", "IS", "LI", "NO", "GB", "GG", "JE", "IM", "GI", "KR", "CN",
};

// "…/zoneinfo/Europe/Paris" → "Europe/Paris"; other text as it is.
std::string zoneName(std::string_view text) {
    constexpr std::string_view marker = "zoneinfo/";
    if (const size_t at = text.rfind(marker); at != std::string_view::npos) return std::string(text.substr(at + marker.size()));
    return std::string(text);
}

// The first source that answers wins. A TZ that is set ends the search even when its value names
// no zone in the table.
std::string zoneOf(const EnvLookup& env, const std::filesystem::path& etc) {
    if (const auto tz = env("TZ")) {
        std::string_view value = *tz;
        if (value.starts_with(':')) value.remove_prefix(1);
        // An empty TZ means UTC to the C library.
        return value.empty() ? std::string("UTC") : zoneName(value);
    }
    // readlink adds no terminating null, so the view below takes its length from the return value.
    // When localtime is a plain file the call gives -1, and the timezone file is tried next.
    std::array<char, PATH_MAX> target{};
    const ssize_t length = ::readlink((etc / "localtime").c_str(), target.data(), target.size() - 1);
    if (length > 0) {
        const std::string_view link(target.data(), static_cast<size_t>(length));
        if (link.find("zoneinfo/") != std::string_view::npos) return zoneName(link);
    }
    try {
        if (const auto named = readFileIfExists(etc / "timezone", 4096)) return std::string(trimWhitespace(*named));
    } catch (const std::exception&) {
        // unknown
    }
    return {};
}

}  // namespace

LocaleFacts LocaleFacts::read(const EnvLookup& env, const std::filesystem::path& etc) {
    LocaleFacts facts;
    facts.timeZone = zoneOf(env, etc);
    // The first variable with a non-empty value decides alone. With LC_ALL "C.UTF-8" and LANG
    // "fr_CA.UTF-8" the loop stops at LC_ALL, and language and region stay empty.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const auto value = env(name);
        if (!value || value->empty()) continue;
        std::string_view locale = *value;
        // When the sign is missing, find() gives npos and substr() keeps the whole text.
        // "fr_CA.UTF-8@euro" becomes "fr_CA.UTF-8", then "fr_CA", then language "fr" and region
        // "CA".
        locale = locale.substr(0, locale.find('@'));
        locale = locale.substr(0, locale.find('.'));
        const size_t underscore = locale.find('_');
        const std::string_view language = locale.substr(0, underscore);
        if (language == "C" || language == "POSIX") break;
        facts.language = asciiLower(language);
        if (underscore != std::string_view::npos) facts.region = asciiUpper(locale.substr(underscore + 1));
        break;
    }
    return facts;
}

// One match is enough, so a listed zone decides whatever the locale says. "CA" is not in the
// region table; it counts just together with "fr", which covers French speakers in zones the table
// lacks, such as America/Halifax.
bool LocaleFacts::optInRegion() const {
    if (std::find(kOptInZones.begin(), kOptInZones.end(), timeZone) != kOptInZones.end()) return true;
    if (!region.empty() && std::find(kOptInRegions.begin(), kOptInRegions.end(), region) != kOptInRegions.end())
        return true;
    return language == "fr" && region == "CA";
}

}  // namespace kestro
