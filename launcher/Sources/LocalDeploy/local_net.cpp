// Linked into KestroLauncher-localdeploy alone: its release server runs on
// loopback, so it goes through no proxy, and it trusts the test CA named by
// KESTRO_LAUNCHER_TEST_CA_FILE (for a loopback HTTPS server) instead of the
// system's store. The shipped launcher defines no test configuration, so
// nothing can add trust there.
#include "foundation/net_config.h"

#include <cstdlib>

namespace kestro::Net {

const TestConfig* testConfig() {
    static const TestConfig& config = *new TestConfig([] {
        TestConfig local;
        if (const char* ca = std::getenv("KESTRO_LAUNCHER_TEST_CA_FILE"); ca && *ca) local.caFile = ca;
        return local;
    }());
    return &config;
}

}  // namespace kestro::Net
