/*
 * Checks how the description of an update hold is read from JSON and how it is written to a file.
 * The parsing tests start from one minimal valid object and edit a copy, so a failure points at
 * the changed member. The image and the frame are required and the frame's numbers are bounded,
 * while an optional member of the wrong type falls back to its default.
 */
#include "window/update_hold.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <limits>

using namespace kestro;
using namespace kestro::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Leaves out mark, label, since and dark, so parsing it shows the default of each.
json holdObject() {
    return json::parse(R"({"image": "/tmp/shot.png", "frame": {"x": 100, "y": 50, "width": 800, "height": 600}})");
}

}  // namespace

TEST(UpdateHold, ReadsTheObjectWithItsDefaults) {
    const auto hold = UpdateHold::from(holdObject(), 1234.5);
    ASSERT_TRUE(hold);
    EXPECT_EQ(hold->image, "/tmp/shot.png");
    EXPECT_EQ(hold->mark, std::nullopt);
    EXPECT_EQ(hold->label, "Updating Kestro");
    EXPECT_EQ(hold->frame.x, 100);
    EXPECT_EQ(hold->frame.y, 50);
    EXPECT_EQ(hold->frame.width, 800);
    EXPECT_EQ(hold->frame.height, 600);
    EXPECT_EQ(hold->since, 1234.5) << "the time of parsing";
    EXPECT_FALSE(hold->dark);

    json full = holdObject();
    full["mark"] = "/tmp/mark.png";
    full["label"] = "Restarting";
    // Milliseconds in the JSON become seconds in the hold: 1.7e12 reads back as 1.7e9. The time
    // passed to from() is already in seconds and is kept as it is.
    full["since"] = 1.7e12;
    full["dark"] = true;
    full["frame"]["x"] = -20.5;
    const auto fullHold = UpdateHold::from(full, 0);
    ASSERT_TRUE(fullHold);
    EXPECT_EQ(fullHold->mark, fs::path("/tmp/mark.png"));
    EXPECT_EQ(fullHold->label, "Restarting");
    EXPECT_EQ(fullHold->since, 1.7e9);
    EXPECT_TRUE(fullHold->dark);
    EXPECT_EQ(fullHold->frame.x, -20.5);
}

TEST(UpdateHold, OptionalMembersOfAnotherTypeTakeTheirDefaults) {
    json object = holdObject();
    object["mark"] = 7;
    object["label"] = 42;
    object["since"] = "yesterday";
    // A number is no Boolean here, so 1 leaves dark false.
    object["dark"] = 1;
    const auto hold = UpdateHold::from(object, 99);
    ASSERT_TRUE(hold);
    EXPECT_EQ(hold->mark, std::nullopt);
    EXPECT_EQ(hold->label, "Updating Kestro");
    EXPECT_EQ(hold->since, 99);
    EXPECT_FALSE(hold->dark);
}

TEST(UpdateHold, RefusesObjectsThatNameNoPictureOrNoUsableFrame) {
    const std::vector<std::pair<std::string, std::function<void(json&)>>> cases = {
        {"no image", [](json& o) { o.erase("image"); }},
        {"image not text", [](json& o) { o["image"] = 3; }},
        {"no frame", [](json& o) { o.erase("frame"); }},
        {"frame not an object", [](json& o) { o["frame"] = json::array({1, 2, 3, 4}); }},
        {"no x", [](json& o) { o["frame"].erase("x"); }},
        {"y is text", [](json& o) { o["frame"]["y"] = "50"; }},
        {"width a Boolean", [](json& o) { o["frame"]["width"] = true; }},
        {"height 0", [](json& o) { o["frame"]["height"] = 0; }},
        {"width below 0", [](json& o) { o["frame"]["width"] = -1; }},
        {"width beyond any screen", [](json& o) { o["frame"]["width"] = 1e300; }},
        {"height just beyond", [](json& o) { o["frame"]["height"] = 32768; }},
        {"x far off", [](json& o) { o["frame"]["x"] = -40000; }},
    };
    for (const auto& [what, edit] : cases) {
        SCOPED_TRACE(what);
        json object = holdObject();
        edit(object);
        EXPECT_FALSE(UpdateHold::from(object, 0));
    }
    EXPECT_FALSE(UpdateHold::from(json::array(), 0));
    // JSON text has no way to write these two values, so they are set on the object directly.
    for (const double odd : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        json object = holdObject();
        object["frame"]["y"] = odd;
        EXPECT_FALSE(UpdateHold::from(object, 0));
    }
    // The largest width accepted, one below the 32768 refused above for the height.
    json widest = holdObject();
    widest["frame"]["width"] = 32767;
    EXPECT_TRUE(UpdateHold::from(widest, 0));
}

TEST(UpdateHold, TheHoldFileKeepsEveryMemberCompactly) {
    TempDir root;
    json object = holdObject();
    object["label"] = "Updating Kestro";
    object["extra"] = {{"kept", json::array({1, "two", nullptr})}};
    const auto file = writeHoldFile(root.path(), object);
    ASSERT_EQ(file, root / "launcher-handover-hold.json");
    const std::string text = readFile(*file);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // This works as a test of compactness because no string in the object holds a colon followed
    // by a space.
    EXPECT_EQ(text.find(": "), std::string::npos) << "compact";
    EXPECT_EQ(json::parse(text), object);
    // Written whole: no temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1);

    EXPECT_FALSE(writeHoldFile(root.path(), json::array()));
    // The directory isn't created on demand; the failure comes back as an empty result.
    EXPECT_FALSE(writeHoldFile(root / "missing", object)) << "a failed write only drops the hold";
}
