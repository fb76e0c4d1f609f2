#pragma once

#include <exception>
#include <optional>
#include <string>

namespace kestro {

// Base of every error the launcher throws; what() is the description.
class Error : public std::exception {
public:
    explicit Error(std::string description) : description_(std::move(description)) {}
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string description_;
};

// A failure with a whole sentence for the user.
class LauncherError : public Error {
public:
    using Error::Error;
};

enum class RetryKind {
    network,  // no connection, no progress, or the server asked for later
    bundle,   // an announced download is missing or damaged
};

// A failure that waiting may cure. Without a URL the network wait probes the default backend.
class RetryableError : public Error {
public:
    RetryableError(RetryKind kind, std::string description, std::optional<std::string> url = std::nullopt)
        : Error(std::move(description)), kind_(kind), url_(std::move(url)) {}
    RetryKind kind() const noexcept { return kind_; }
    const std::optional<std::string>& url() const noexcept { return url_; }

private:
    RetryKind kind_;
    std::optional<std::string> url_;
};

// A failure reported by the system or a library, passed through unchanged.
// Domains in use: "posix" (code is an errno value), "url" (an HTTP transport
// condition, net_errors.h).
class PlatformError : public Error {
public:
    PlatformError(std::string domain, int code, std::string description)
        : Error(std::move(description)), domain_(std::move(domain)), code_(code) {}
    const std::string& domain() const noexcept { return domain_; }
    int code() const noexcept { return code_; }

    // "<what>: <strerror(code)>", domain "posix".
    static PlatformError fromErrno(int code, const std::string& what);

private:
    std::string domain_;
    int code_;
};

// The system's text for an errno value, as strerror gives it; safe from any thread.
std::string errnoText(int code);

}  // namespace kestro
