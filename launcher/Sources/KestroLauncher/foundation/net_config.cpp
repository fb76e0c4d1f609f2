/*
 * Looks up network settings at the moment they are asked for: the value of a linked test
 * configuration where it sets one, the built-in value otherwise. Settings that have a plain
 * fallback go through one shared lookup, while the rest ask for the configuration themselves.
 * Nothing is cached here, so every call consults the configuration again.
 */
#include "foundation/net_config.h"

#include "foundation/deployment.h"
#include "foundation/pins.h"

#include <chrono>
#include <thread>

namespace kestro::Net {

namespace {

// A weak function with no definition linked has a null address, so the address is tested before
// the call.
const TestConfig* active() { return testConfig ? testConfig() : nullptr; }

// Only the presence of the field counts, not its value: slowBytes set to 0 yields 0, not 1024.
template <typename T>
T pick(std::optional<T> TestConfig::*field, T real) {
    const TestConfig* test = active();
    return test && test->*field ? *(test->*field) : real;
}

}  // namespace

namespace config {

double requestTimeout() { return pick(&TestConfig::requestTimeout, 60.0); }
double resourceTimeout() { return pick(&TestConfig::resourceTimeout, 1800.0); }
uint64_t slowBytes() { return pick(&TestConfig::slowBytes, uint64_t{1024}); }
double slowWindow() { return pick(&TestConfig::slowWindow, 30.0); }
double probeTimeout() { return pick(&TestConfig::probeTimeout, 10.0); }
double probeWait() { return pick(&TestConfig::probeWait, 15.0); }

std::optional<std::string> caFile() {
    const TestConfig* test = active();
    return test ? test->caFile : std::nullopt;
}

std::string defaultBackendURL() { return pick(&TestConfig::defaultBackendURL, Pins::defaultBackendURL()); }
std::string releasesURL() { return pick(&TestConfig::releasesURL, Deployment::releasesURL()); }
std::string githubPrefix() {
    return pick(&TestConfig::githubPrefix, std::string(builtInDeployment().githubPrefix));
}

bool bypassProxy() {
    const TestConfig* test = active();
    return test && test->bypassProxy;
}

void sleep(double seconds) {
    const TestConfig* test = active();
    if (test && test->sleep) return test->sleep(seconds);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void beforeSend() {
    const TestConfig* test = active();
    if (test && test->beforeSend) test->beforeSend();
}

}  // namespace config

}  // namespace kestro::Net
