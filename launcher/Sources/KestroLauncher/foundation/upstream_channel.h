#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>

// Which upstream branch to follow: "vark" when this launcher wants it and the
// backend has it, else "main". A backend found without "vark" is remembered
// for 10 minutes. Safe from any thread.
namespace kestro::UpstreamChannel {

struct Hooks {
    std::function<bool()> varkHere;         // whether this launcher wants "vark"; default true
    std::function<std::string()> backend;   // the backend in use; default the deployment's default backend
    std::function<std::chrono::steady_clock::time_point()> now;  // default the steady clock
};

// Set once by the launcher before other threads use the channel; empty slots
// keep their defaults. Starts from a clean record: nothing remembered, nothing logged.
void setHooks(Hooks hooks);

// "vark" or "main"; logs "upstream: following <branch>" when that changes.
std::string followed();

// Runs the operation on the followed branch, and once more on "main" when
// "vark" turned out to be missing. Throws the operation's (last) error.
std::string withFallback(const std::function<std::string(const std::string& branch)>& operation);

// True when the error's text says the branch does not exist.
bool isMissingBranch(const std::exception& error);

}  // namespace kestro::UpstreamChannel
