/*
 * Keeps the launcher trial numbers in a small JSON file, lenient when reading and exact when
 * writing. read() passes each number through member(), which turns unusable values into 0, and
 * write() replaces the whole file with text(). clearRefused() reads, changes and writes without a
 * lock of its own.
 */
#include "update/trial_record.h"

#include "base/errors.h"
#include "base/files.h"
#include "base/logger.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace kestro {

namespace {

int64_t member(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return 0;
    int64_t value = 0;
    // The library counts unsigned numbers as integers too, so they are excluded here and
    // range-checked below.
    if (found->is_number_integer() && !found->is_number_unsigned()) {
        value = found->get<int64_t>();
    } else if (found->is_number_unsigned()) {
        const uint64_t number = found->get<uint64_t>();
        // Too large for the signed type becomes 0 instead of wrapping to a negative number.
        value = number > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(number);
    } else if (found->is_number_float()) {
        // 3.7 reads as 3. The bound lies just under 2^63, beyond which the cast is undefined.
        const double number = std::trunc(found->get<double>());
        value = std::isfinite(number) && std::fabs(number) < 9.2e18 ? static_cast<int64_t>(number) : 0;
    }
    return value < 1 ? 0 : value;
}

}  // namespace

std::filesystem::path TrialRecord::file(const std::filesystem::path& root) { return root / "launcher-trial.json"; }

TrialRecord TrialRecord::read(const std::filesystem::path& root) {
    TrialRecord record;
    std::string text;
    try {
        // Three numbers; anything near this size was not written here.
        constexpr uint64_t kMaxBytes = 64 << 10;
        const auto found = readFileIfExists(file(root), kMaxBytes);
        if (!found) return record;
        text = *found;
    } catch (const std::exception&) {
        return record;
    }
    // With exceptions off, malformed text gives a discarded value, which is no object.
    const nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
    if (!object.is_object()) return record;
    record.candidate = member(object, "candidate");
    record.attempts = member(object, "attempts");
    record.refused = member(object, "refused");
    return record;
}

std::string TrialRecord::text() const {
    return "{\"candidate\":" + std::to_string(candidate) + ",\"attempts\":" + std::to_string(attempts) +
           ",\"refused\":" + std::to_string(refused) + "}\n";
}

void TrialRecord::write(const std::filesystem::path& root) const {
    try {
        writeFileAtomic(file(root), text(), WriteOptions{.mode = 0600, .sync = true});
    } catch (const PlatformError& error) {
        log("update: could not write " + file(root).string() + ": " + errnoText(error.code()));
    }
}

void TrialRecord::clearRefused(const std::filesystem::path& root) {
    TrialRecord record = read(root);
    // Returns before writing, so no file is created when nothing is refused.
    if (record.refused == 0) return;
    log("update: --recovery: launcher " + std::to_string(record.refused) + " may be tried again");
    record.refused = 0;
    record.write(root);
}

}  // namespace kestro
