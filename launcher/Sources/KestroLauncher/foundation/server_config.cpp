/*
 * Reads the small JSON file that names a self-hosted server and turns it into a checked
 * configuration, or into none. The file's bytes are parsed without exceptions, then the origin
 * goes through the same normalizing that the built-in default gets, so the two can be compared as
 * plain strings. A bad origin or id rejects the whole file with a log line, whereas a bad name
 * only falls back to a default.
 */
#include "foundation/paths.h"

#include "base/errors.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/text.h"
#include "foundation/graphemes.h"
#include "foundation/pins.h"
#include "foundation/url.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace kestro {

namespace {

constexpr size_t kNameLength = 80;

// Accepts 1 to 64 characters; a 65th, a dot, a slash or any non-ASCII byte refuses the id.
bool validServerId(std::string_view id) {
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

}  // namespace

// Plain http passes only for the two literal local hosts, so http to [::1] is refused too.
std::optional<std::string> ServerConfig::normalizeOrigin(std::string_view text) {
    const auto url = parseUrl(trimWhitespace(text));
    if (!url || url->host.empty() || url->hasUser || url->hasPassword) return std::nullopt;
    const bool plainAllowed = url->host == "localhost" || url->host == "127.0.0.1";
    if (url->scheme != "https" && !(url->scheme == "http" && plainAllowed)) return std::nullopt;
    // An empty "?" or "#" still counts as a query or fragment.
    if (url->path != "/" || url->query || url->fragment) return std::nullopt;
    std::string origin = url->scheme + "://" + url->host;
    if (url->port) origin += ":" + *url->port;
    return origin;
}

std::optional<ServerConfig> ServerConfig::load(const std::filesystem::path& file) {
    // An origin, an id and a name: anything near this size is no server file.
    constexpr uint64_t kMaxBytes = 1 << 20;
    const FileRead read = readRegularFile(file, kMaxBytes);
    // Unreadable, or no regular file, counts as absent; too large, as damaged.
    if (!read && read.kind != FileRead::tooLarge) return std::nullopt;

    // Malformed JSON yields a discarded value, which is no object, so it ends in the same
    // rejection as missing fields.
    const auto document = nlohmann::json::parse(read.bytes, nullptr, /*allow_exceptions=*/false);
    std::optional<std::string> origin;
    // Points into `document`, which must outlive it and stay unchanged until the id is copied at
    // the end.
    const nlohmann::json* id = nullptr;
    if (document.is_object()) {
        if (auto found = document.find("origin"); found != document.end() && found->is_string())
            origin = normalizeOrigin(found->get_ref<const std::string&>());
        if (auto found = document.find("serverId"); found != document.end() && found->is_string()) id = &*found;
    }
    if (!origin || !id || !validServerId(id->get_ref<const std::string&>())) {
        log("server: ignoring " + file.string() + ": not a valid server file");
        return std::nullopt;
    }

    // A file naming the default backend means no self-hosted server.
    if (normalizeOrigin(Pins::defaultBackendURL()) == origin) return std::nullopt;

    // Kept when the name is absent, no string or only whitespace.
    std::string name = "Kestro";
    if (auto found = document.find("name"); found != document.end() && found->is_string()) {
        const std::string_view trimmed = trimWhitespace(found->get_ref<const std::string&>());
        if (!trimmed.empty()) name = firstGraphemes(trimmed, kNameLength);
    }
    return ServerConfig{std::move(*origin), id->get<std::string>(), std::move(name)};
}

}  // namespace kestro
