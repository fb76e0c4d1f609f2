#include "update/open_links.h"

#include "base/logger.h"
#include "base/text.h"

#include <deque>
#include <mutex>

namespace kestro::OpenLinks {

namespace {

struct Queue {
    std::mutex lock;
    std::deque<std::string> links;
};

Queue& queue() {
    static Queue& shared = *new Queue;  // used by threads until the process ends
    return shared;
}

}  // namespace

bool valid(std::string_view link) {
    if (link.size() < 10 || link.size() > 8192) return false;
    // The scheme is compared lower-cased, and the Kelvin sign lower-cases to "k".
    std::string_view rest = link;
    constexpr std::string_view kelvin = "\xE2\x84\xAA";
    if (rest.starts_with(kelvin)) rest.remove_prefix(kelvin.size());
    else if (rest.front() == 'k' || rest.front() == 'K') rest.remove_prefix(1);
    else return false;
    if (!equalsIgnoringAsciiCase(rest.substr(0, 8), "estro://")) return false;
    // Every byte of a multi-byte sequence is 0x80 or above, so bytes stand for the scalars below U+0080.
    for (const char c : link) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte == '"' || byte == 0x7f) return false;
    }
    return decodeUtf8Lossy(link) == link;
}

std::vector<std::string> validOnly(const std::vector<std::string>& links) {
    std::vector<std::string> kept;
    for (const auto& link : links)
        if (valid(link)) kept.push_back(link);
    return kept;
}

void add(std::string_view link) {
    if (!valid(link)) return;
    Queue& shared = queue();
    std::lock_guard guard(shared.lock);
    if (shared.links.size() >= capacity) {
        log("launcher: " + std::to_string(shared.links.size()) + " kestro:// links are waiting; dropping the oldest");
        shared.links.pop_front();
    }
    shared.links.emplace_back(link);
}

std::optional<std::string> next() {
    Queue& shared = queue();
    std::lock_guard guard(shared.lock);
    if (shared.links.empty()) return std::nullopt;
    std::string link = std::move(shared.links.front());
    shared.links.pop_front();
    return link;
}

void requeue(const std::vector<std::string>& links) {
    const std::vector<std::string> kept = validOnly(links);
    Queue& shared = queue();
    std::lock_guard guard(shared.lock);
    shared.links.insert(shared.links.begin(), kept.begin(), kept.end());
    while (shared.links.size() > capacity) shared.links.pop_front();
}

std::vector<std::string> takeAll() {
    Queue& shared = queue();
    std::lock_guard guard(shared.lock);
    std::vector<std::string> all(std::make_move_iterator(shared.links.begin()),
                                 std::make_move_iterator(shared.links.end()));
    shared.links.clear();
    return all;
}

size_t count() {
    Queue& shared = queue();
    std::lock_guard guard(shared.lock);
    return shared.links.size();
}

}  // namespace kestro::OpenLinks
