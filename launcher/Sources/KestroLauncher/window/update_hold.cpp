/*
 * Turns the JSON object that describes a hold into checked values, and saves such an object for
 * the next launcher. Reading refuses the whole hold when its picture or frame is unusable, but an
 * optional member of the wrong type just leaves the default. Writing does not check the members
 * first, so whoever reads the file back has to.
 */
#include "window/update_hold.h"

#include "base/errors.h"
#include "base/files.h"
#include "foundation/json_fields.h"

#include <chrono>
#include <cmath>

namespace kestro {

namespace {

// A JSON number (not a Boolean) as a double.
std::optional<double> number(const nlohmann::json& object, const char* key) {
    const nlohmann::json* value = jsonMember(object, key);
    if (value == nullptr || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

bool withinScreen(double value) {
    return std::isfinite(value) && value >= -UpdateHold::kMaxCoordinate && value <= UpdateHold::kMaxCoordinate;
}

}  // namespace

std::optional<UpdateHold> UpdateHold::from(const nlohmann::json& object, double now) {
    if (!object.is_object()) return std::nullopt;
    const std::optional<std::string> image = jsonString(object, "image");
    const auto frame = object.find("frame");
    if (!image || frame == object.end() || !frame->is_object()) return std::nullopt;
    const auto x = number(*frame, "x"), y = number(*frame, "y");
    const auto width = number(*frame, "width"), height = number(*frame, "height");
    // Asked as "not above 0" so that NaN is refused too; a test for "0 or less" would let it by.
    if (!x || !y || !width || !height || !(*width > 0) || !(*height > 0)) return std::nullopt;
    if (!withinScreen(*x) || !withinScreen(*y) || !withinScreen(*width) || !withinScreen(*height)) return std::nullopt;

    UpdateHold hold{*image, std::nullopt, std::string(kDefaultLabel), {*x, *y, *width, *height}, now, false};
    if (auto mark = jsonString(object, "mark")) hold.mark = std::filesystem::path(*mark);
    if (auto label = jsonString(object, "label")) hold.label = *label;
    // Milliseconds become seconds, so 1500 is kept as 1.5; a missing or non-finite value leaves
    // `now` in place.
    if (const auto since = number(object, "since"); since && std::isfinite(*since / 1000)) hold.since = *since / 1000;
    if (const auto dark = object.find("dark"); dark != object.end() && dark->is_boolean()) hold.dark = dark->get<bool>();
    return hold;
}

std::optional<UpdateHold> UpdateHold::from(const nlohmann::json& object) { return from(object, wallClockNow()); }

double wallClockNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::filesystem::path holdFile(const std::filesystem::path& root) { return root / "launcher-handover-hold.json"; }

std::optional<std::filesystem::path> writeHoldFile(const std::filesystem::path& root, const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    const std::filesystem::path file = holdFile(root);
    try {
        // Bytes that are not UTF-8 become the replacement character. The strict handler would
        // throw the JSON library's own exception, which the catch below does not take.
        writeFileAtomic(file, object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (const Error&) {
        return std::nullopt;
    }
    return file;
}

}  // namespace kestro
