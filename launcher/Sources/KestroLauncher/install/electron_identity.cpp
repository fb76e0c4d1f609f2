#include "install/electron_identity.h"

#include "foundation/deployment.h"
#include "foundation/text.h"

#include <cstdlib>

namespace kestro::ElectronIdentity {

const std::string& requirement() {
    static const std::string& made = *new std::string(
        "anchor apple generic and identifier \"com.kestro.app\" and certificate leaf[subject.OU] = \"" +
        Deployment::appleTeamID() + "\"");
    return made;
}

bool unsignedOptIn() {
    const char* value = std::getenv("KESTRO_LAUNCHER_UNSIGNED_ELECTRON");
    return value && trimWhitespace(value) == "1";
}

}  // namespace kestro::ElectronIdentity
