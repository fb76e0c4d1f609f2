#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kestro::Net {

// Values a test program (or the local deployment build) replaces so that no
// request leaves the machine and no test waits a real minute. The shipped
// launcher links no definition of testConfig(), so there every value is the
// real one and nothing at run time can change it.
struct TestConfig {
    std::optional<std::string> caFile;             // trust this CA file (PEM) instead of the system's store
    std::optional<std::string> defaultBackendURL;  // the backend probed when an error names no URL
    std::optional<std::string> releasesURL;        // the default mirror base
    std::optional<std::string> githubPrefix;       // the code host prefix whose files get a mirror copy
    std::optional<double> requestTimeout;          // idle time-out of a request, 60 s
    std::optional<double> resourceTimeout;         // total time-out of a request, 1800 s
    std::optional<uint64_t> slowBytes;             // a transfer must bring this much per slowWindow, 1024
    std::optional<double> slowWindow;              // 30 s
    std::optional<double> probeTimeout;            // the reachability probe's time-out, 10 s
    std::optional<double> probeWait;               // how long a probe is waited for, 15 s
    std::function<void(double)> sleep;             // the pauses between download passes
    std::function<void()> beforeSend;              // runs once a request is set up, before it goes out
    bool bypassProxy = true;                       // test servers are on loopback
};

// Defined only where a test configuration exists; null in the shipped launcher.
const TestConfig* testConfig() __attribute__((weak));

// The values in effect: the test configuration's where it sets one, else the real ones.
namespace config {
double requestTimeout();
double resourceTimeout();
uint64_t slowBytes();
double slowWindow();
double probeTimeout();
double probeWait();
std::optional<std::string> caFile();
std::string defaultBackendURL();
std::string releasesURL();
std::string githubPrefix();
bool bypassProxy();
void sleep(double seconds);
void beforeSend();
}  // namespace config

}  // namespace kestro::Net
