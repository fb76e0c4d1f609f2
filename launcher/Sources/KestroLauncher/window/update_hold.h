#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace kestro {

// The application's picture of its window, shown in its place while an update
// hands the application over or restarts it.
struct UpdateHold {
    struct Frame {
        double x, y, width, height;  // points from the primary screen's top left, y down
    };

    std::filesystem::path image;               // the picture
    std::optional<std::filesystem::path> mark;  // the application's mark, above the label
    std::string label;                          // the badge's text
    Frame frame;
    double since;  // when the hold began: seconds since 1970
    bool dark;     // the badge's text in the dark appearance

    static constexpr std::string_view kDefaultLabel = "Updating Kestro";
    // No window can lie or reach beyond this many points from the screen's origin.
    static constexpr double kMaxCoordinate = 32767;

    // The hold an object describes: "image" (a path), "frame" with the numbers
    // "x", "y", "width" and "height", and optionally "mark", "label", "since"
    // (milliseconds since 1970; else `now`) and "dark". None when a required
    // member is missing or of another type, the size is not above 0, or the
    // frame is not finite or beyond what a window can have.
    static std::optional<UpdateHold> from(const nlohmann::json& object, double now);
    // The same at the system clock's time.
    static std::optional<UpdateHold> from(const nlohmann::json& object);
};

// Seconds since 1970 on the system clock.
double wallClockNow();

// <root>/launcher-handover-hold.json: the hold object handed to the next launcher.
std::filesystem::path holdFile(const std::filesystem::path& root);

// Writes the hold object, members it does not know included, as compact JSON
// atomically to the hold file. The file's path, or none when the value is not
// an object or the write failed.
std::optional<std::filesystem::path> writeHoldFile(const std::filesystem::path& root, const nlohmann::json& object);

}  // namespace kestro
