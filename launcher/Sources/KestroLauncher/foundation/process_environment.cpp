#include "foundation/process_environment.h"

#include <cstring>

extern char** environ;

namespace kestro {

const EnvMap& startupEnvironment() {
    static const EnvMap& environment = *new EnvMap([] {
        EnvMap variables;
        for (char** entry = environ; entry && *entry; ++entry) {
            const char* equals = std::strchr(*entry, '=');
            if (!equals || equals == *entry) continue;
            // The first of two entries with one name is the one getenv answers.
            variables.emplace(std::string(*entry, static_cast<size_t>(equals - *entry)), std::string(equals + 1));
        }
        return variables;
    }());
    return environment;
}

}  // namespace kestro
