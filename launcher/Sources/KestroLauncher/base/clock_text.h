#pragma once

#include <chrono>
#include <string>

namespace kestro {

// "2025-01-31T12:34:56.789Z": UTC with milliseconds.
std::string isoTimeMillis(std::chrono::system_clock::time_point time = std::chrono::system_clock::now());

// "2025-01-31T12:34:56Z": UTC, whole seconds.
std::string isoTimeSeconds(std::chrono::system_clock::time_point time = std::chrono::system_clock::now());

// "12.3": seconds with one decimal and a full stop, whatever the process locale.
std::string secondsText(double seconds);

}  // namespace kestro
