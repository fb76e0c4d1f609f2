#pragma once

#include "foundation/options.h"

#include <filesystem>
#include <string>

namespace kestro {

// The machine's time zone, region and language, as far as they decide whether
// the setup counts wait for an explicit grant. Read afresh each time; never
// stored or sent anywhere.
struct LocaleFacts {
    std::string timeZone;  // an identifier such as "Europe/Paris"; empty when unknown
    std::string region;    // upper case, such as "CA"; empty when unknown
    std::string language;  // lower case, such as "fr"; empty when unknown

    // From TZ (a leading ':' dropped, a zoneinfo path cut to its name), else
    // the <etc>/localtime link, else <etc>/timezone; and from the first of
    // LC_ALL, LC_MESSAGES and LANG that is set, as ll_RR[.encoding][@modifier].
    static LocaleFacts read(const EnvLookup& env, const std::filesystem::path& etc = "/etc");

    // Whether the machine is in a region where counts wait for the user's grant.
    bool optInRegion() const;
};

}  // namespace kestro
