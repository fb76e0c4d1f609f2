/*
 * Checks that GTK comes up when a display can be reached and stays down otherwise, and that an Alt
 * key held as it starts counts as Option.
 */
#include "window/toolkit.h"

#include "Platform/main_queue.h"
#include "support/forked.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace kestro;
using kestro::test::ScopedEnv;

TEST(ModifierKeys, WithoutADisplayGtkStaysDownAndNoKeyIsHeld) {
    // Both variables are neutralised, because GTK can find a display through X11 or through
    // Wayland.
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv wayland("WAYLAND_DISPLAY", "");
    EXPECT_FALSE(MainQueue::prepare(WindowToolkit::openToolkitDisplay));
    EXPECT_FALSE(MainQueue::hasDisplay());
    EXPECT_FALSE(ModifierKeys::optionHeld());
}

TEST(ModifierKeys, AltHeldAsGtkComesUpIsTheOptionKey) {
    test::Xvfb xvfb;
    ScopedEnv display("DISPLAY", xvfb.display());
    // GTK stays up in the process that brings it up, so each look is a child of its own.
    const auto look = [] {
        return test::runForked([] {
            const bool display = MainQueue::prepare(WindowToolkit::openToolkitDisplay);
            std::printf("display %d held %d\n", display, ModifierKeys::optionHeld());
        });
    };
    // The key stays down until this handle is reset, so the two children start GTK with Alt in
    // different states.
    auto alt = xvfb.hold("Alt_L");
    const auto held = look();
    alt.reset();
    const auto released = look();
    EXPECT_EQ(held.out, "display 1 held 1\n") << held.err;
    EXPECT_EQ(released.out, "display 1 held 0\n") << released.err;
}
