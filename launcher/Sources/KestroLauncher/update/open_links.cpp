#include "update/open_links.h"

#include "foundation/logger.h"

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

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool valid(std::string_view link) {
    constexpr std::string_view scheme = "kestro://";
    if (link.size() < 10 || link.size() > 8192) return false;
    for (size_t i = 0; i < scheme.size(); ++i)
        if (lower(link[i]) != scheme[i]) return false;
    for (const char c : link) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte == '"' || byte == 0x7f) return false;
    }
    return true;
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

size_t count() {
    Queue& shared = queue();
    std::lock_guard guard(shared.lock);
    return shared.links.size();
}

}  // namespace kestro::OpenLinks
