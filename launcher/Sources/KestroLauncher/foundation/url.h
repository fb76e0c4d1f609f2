#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro {

// An absolute URL taken apart. Every "does this parse as a URL" question in
// the launcher goes through parseUrl, so they all agree.
struct ParsedUrl {
    std::string text;                     // as given
    std::string scheme;                   // lower case
    std::string host;                     // lower case; an IPv6 address keeps its brackets
    std::optional<std::string> port;      // only when the text names one, as written
    std::string path;                     // "/" when the text has none
    std::optional<std::string> query;     // present when the text has "?", even with nothing after it
    std::optional<std::string> fragment;  // present when the text has "#", even with nothing after it
    bool hasUser = false;
    bool hasPassword = false;
};

// None when the text is not an absolute URL with a scheme.
// Schemes without an authority ("mailto:x") give an empty host.
std::optional<ParsedUrl> parseUrl(std::string_view text);

// True for the loopback names and addresses: localhost, 127.0.0.1, [::1].
bool isLoopbackHost(std::string_view host);

}  // namespace kestro
