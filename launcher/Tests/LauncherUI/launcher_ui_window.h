#pragma once

// A window model with a recording painter, for the window tests.

#include "LauncherUI/launcher_ui_internal.h"
#include "support/recording_painter.h"

#include <functional>
#include <vector>

namespace kestro::test {

// A hit target that a test frame adds.
struct Box {
    int id;
    float x, y, w, h;
    bool enabled = true;
    bool focusable = true;
    int region = -1;
};

using Views = std::function<void(lui::Frame&)>;

// A frame whose views only add these targets.
inline Views boxes(std::vector<Box> list) {
    return [list = std::move(list)](lui::Frame& f) {
        for (const Box& b : list) lui::add_target(f.m, b.id, b.enabled, b.focusable, b.region, b.x, b.y, b.w, b.h, 0);
    };
}

struct Window {
    explicit Window(int platform = LUI_PLATFORM_TITLE_BAR) : model(lui_new(platform)) {}

    LuiModel& m() { return *model; }
    LuiModel* operator->() { return model.get(); }

    // One frame with the given views in place of the screens.
    int paint(double now, const Views& views = {}) {
        painter.clear();
        return lui::paint_frame(*model, painter.table(), now, views);
    }
    lui::Frame frame(double now) { return lui::Frame{*model, painter.table(), now}; }

    void state(const LuiState& s, double now) { lui_set_state(model.get(), &s, now); }
    void click(float x, float y, double now) {
        lui_pointer_down(model.get(), x, y, now);
        lui_pointer_up(model.get(), x, y, now);
    }
    void key(int key, double now, bool shift = false) { lui_key(model.get(), key, shift, now); }

    // The queued actions, oldest first, taken out of the queue.
    std::vector<LuiAction> actions() {
        std::vector<LuiAction> out;
        LuiAction a;
        while (lui_next_action(model.get(), &a)) out.push_back(a);
        return out;
    }
    std::vector<int> kinds() {
        std::vector<int> out;
        for (const LuiAction& a : actions()) out.push_back(a.kind);
        return out;
    }

    LuiModelPtr model;
    RecordingPainter painter;
};

}  // namespace kestro::test
