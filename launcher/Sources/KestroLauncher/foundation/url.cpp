/*
 * Splits an absolute URL into its parts with libcurl's URL parser and recognises loopback hosts.
 * parseUrl() lets curl check and split the text, then cuts the query and fragment out of the text
 * itself.
 */
#include "foundation/url.h"

#include "base/text.h"

#include <curl/curl.h>
#include <memory>

namespace kestro {

namespace {

struct UrlHandle {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// curl allocates the text it hands out, so it is copied and then freed here. Flags of 0 add no
// default port.
std::optional<std::string> part(CURLU* handle, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

}  // namespace

std::optional<ParsedUrl> parseUrl(std::string_view text) {
    // curl reads a C string: a NUL inside would cut the text short.
    if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
    std::unique_ptr<CURLU, UrlHandle> handle(curl_url());
    if (!handle) return std::nullopt;
    const std::string copy(text);
    // The flag admits schemes curl cannot transfer; a text without a scheme still fails, as no
    // default is requested.
    if (curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;

    ParsedUrl url;
    url.text = copy;
    auto scheme = part(handle.get(), CURLUPART_SCHEME);
    if (!scheme || scheme->empty()) return std::nullopt;
    url.scheme = asciiLower(*scheme);
    url.host = asciiLower(part(handle.get(), CURLUPART_HOST).value_or(""));
    url.port = part(handle.get(), CURLUPART_PORT);
    url.path = part(handle.get(), CURLUPART_PATH).value_or("/");
    url.hasUser = part(handle.get(), CURLUPART_USER).has_value();
    url.hasPassword = part(handle.get(), CURLUPART_PASSWORD).has_value();

    // curl drops an empty query or fragment; the text still says one was given.
    const size_t hash = copy.find('#');
    // A "?" after the "#" belongs to the fragment, so "/p#a?b" has no query. In "/p?q=1#f" the
    // marks stand at 2 and 6, giving a query of 6 - 2 - 1 = 3 characters.
    const size_t question = copy.substr(0, hash).find('?');
    if (hash != std::string::npos) url.fragment = copy.substr(hash + 1);
    if (question != std::string::npos)
        url.query = copy.substr(question + 1, hash == std::string::npos ? std::string::npos : hash - question - 1);
    return url;
}

bool isLoopbackHost(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1";
}

}  // namespace kestro
