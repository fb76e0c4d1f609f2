#include "foundation/net_config.h"

#include <chrono>
#include <curl/curl.h>
#include <mutex>
#include <thread>

namespace kestro::Net {

namespace {

const TestConfig* active() { return testConfig ? testConfig() : nullptr; }

template <typename T>
T pick(std::optional<T> TestConfig::*field, T real) {
    const TestConfig* test = active();
    return test && test->*field ? *(test->*field) : real;
}

// Built-in defaults of the deployment.
const char* const kDefaultBackendURL = "https://api.kestro.invalid";
const char* const kDefaultReleasesURL = "https://downloads.kestro.invalid";
const char* const kGithubPrefix = "https://github.com/";

}  // namespace

namespace config {

double requestTimeout() { return pick(&TestConfig::requestTimeout, 60.0); }
double resourceTimeout() { return pick(&TestConfig::resourceTimeout, 1800.0); }
double probeTimeout() { return pick(&TestConfig::probeTimeout, 10.0); }
double probeWait() { return pick(&TestConfig::probeWait, 15.0); }

std::optional<std::string> caFile() {
    const TestConfig* test = active();
    return test ? test->caFile : std::nullopt;
}

std::string defaultBackendURL() { return pick<std::string>(&TestConfig::defaultBackendURL, kDefaultBackendURL); }
std::string releasesURL() { return pick<std::string>(&TestConfig::releasesURL, kDefaultReleasesURL); }
std::string githubPrefix() { return pick<std::string>(&TestConfig::githubPrefix, kGithubPrefix); }

bool bypassProxy() {
    const TestConfig* test = active();
    return test && test->bypassProxy;
}

void sleep(double seconds) {
    const TestConfig* test = active();
    if (test && test->sleep) return test->sleep(seconds);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace config

void initialise() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace kestro::Net
