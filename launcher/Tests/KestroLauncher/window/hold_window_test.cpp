/*
 * Plays shows, hides and waits against HoldWindow and compares what happened, and when, with the
 * expected times. show() and hide() put their work on a ManualQueue, so the screen doesn't change
 * until the test runs or advances it. The factory given to the window makes fake surfaces, whose
 * making, fading and destruction are noted as queue times in records that outlive them.
 */
#include "window/hold_window.h"

#include "manual_queue.h"

#include <gtest/gtest.h>

#include <vector>

using namespace kestro;
using namespace kestro::test;

// The hold's generations and timers, on a queue and clocks the test moves.

namespace {

struct Surfaces {
    struct Record {
        std::string label;
        double shownAt;
        std::optional<double> fadedAt;
        std::optional<double> goneAt;
        double fadeSeconds = 0;
    };
    // In the order of the shows that loaded; a record stays when its surface is gone.
    std::vector<Record> made;
    bool loads = true;  // whether the picture can be loaded
};

class FakeSurface : public HoldSurface {
public:
    FakeSurface(Surfaces& all, ManualQueue& queue, size_t index) : all_(all), queue_(queue), index_(index) {}
    // HoldWindow takes a hold off the screen by destroying its surface, so this is where its end
    // is seen.
    ~FakeSurface() override { all_.made[index_].goneAt = queue_.now(); }
    void fadeIn(double seconds) override {
        all_.made[index_].fadedAt = queue_.now();
        all_.made[index_].fadeSeconds = seconds;
    }

private:
    Surfaces& all_;
    ManualQueue& queue_;
    // An index and not a reference to the record, as `made` may move its records when it grows.
    size_t index_;
};

struct Hold {
    // The wall clock starts at 1000 s and moves with the queue.
    static constexpr double kEpoch = 1000;

    Hold()
        : window({queue.thread(),
                  [this](const UpdateHold& hold) -> std::unique_ptr<HoldSurface> {
                      if (!surfaces.loads) return nullptr;
                      surfaces.made.push_back({hold.label, queue.now(), {}, {}});
                      return std::make_unique<FakeSurface>(surfaces, queue, surfaces.made.size() - 1);
                  },
                  [this] { return kEpoch + queue.now(); }}) {}

    UpdateHold hold(std::string label, double sinceAgo = 0) {
        // The beginning is counted back from now: at queue time 3, a sinceAgo of 0.5 gives 1002.5.
        // A negative value puts it in the future.
        return UpdateHold{"/tmp/picture.png", std::nullopt, std::move(label), {100, 50, 800, 600},
                          kEpoch + queue.now() - sinceAgo, false};
    }

    // The window must stay last of the three: it is destroyed first, and its surface's destructor
    // still writes to surfaces and reads the queue.
    ManualQueue queue;
    Surfaces surfaces;
    HoldWindow window;
};

}  // namespace

TEST(HoldWindow, AHideThatANewerShowOvertookLeavesTheNewerHold) {
    Hold h;
    h.window.show(h.hold("first"), 30);
    h.window.hide(0.25);
    h.queue.advance(0.1);
    h.window.show(h.hold("second"), 30);
    h.queue.advance(1);
    ASSERT_EQ(h.surfaces.made.size(), 2u);
    EXPECT_EQ(h.surfaces.made[0].goneAt, 0.1) << "the first goes when the second comes";
    EXPECT_FALSE(h.surfaces.made[1].goneAt);
    EXPECT_TRUE(h.window.shown());
    EXPECT_EQ(h.window.generation(), 2);

    h.window.hide(0.25);
    // The hide was asked for at 1.1, so it is due at 1.35: not yet at 1.3, done at 1.4. goneAt is
    // the due time, not the end of the advance.
    h.queue.advance(0.2);
    EXPECT_TRUE(h.window.shown());
    h.queue.advance(0.1);
    EXPECT_FALSE(h.window.shown());
    EXPECT_EQ(h.surfaces.made[1].goneAt, 1.35);
}

TEST(HoldWindow, AHoldGivesUpByItselfUnlessANewerOneCame) {
    Hold h;
    h.window.show(h.hold("first"), 30);
    h.queue.advance(29.9);
    EXPECT_TRUE(h.window.shown());
    h.queue.advance(0.2);
    EXPECT_FALSE(h.window.shown());
    EXPECT_EQ(h.surfaces.made[0].goneAt, 30);

    // The first hold's give-up time does not take the second one away.
    h.window.show(h.hold("second"), 30);
    h.queue.advance(20);
    h.window.show(h.hold("third"), 30);
    // This leads to 65.1: the second hold's time ran out at 60.1, the third's runs to 80.1.
    h.queue.advance(15);
    EXPECT_TRUE(h.window.shown());
    EXPECT_FALSE(h.surfaces.made[2].goneAt);
    // hide(0) still waits for the main thread.
    h.window.hide(0);
    EXPECT_TRUE(h.window.shown());
    h.queue.run();
    EXPECT_FALSE(h.window.shown());
}

TEST(HoldWindow, TheBadgeFadesInSevenTenthsOfASecondAfterTheHoldBegan) {
    struct Case {
        double sinceAgo;   // how long before the show the hold began
        double fadeAfter;  // seconds after the show
    };
    // 0.7 minus the time already gone, but not below 0: a hold that began 10 s ago fades in at
    // once, one that begins in 5 s after 5.7 s.
    const Case cases[] = {{0, 0.7}, {0.5, 0.2}, {10, 0}, {-5, 5.7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sinceAgo);
        Hold h;
        h.queue.advance(3);
        h.window.show(h.hold("x", c.sinceAgo), 30);
        h.queue.advance(10);
        ASSERT_TRUE(h.surfaces.made[0].fadedAt);
        EXPECT_NEAR(*h.surfaces.made[0].fadedAt - 3, c.fadeAfter, 1e-9);
        EXPECT_EQ(h.surfaces.made[0].fadeSeconds, 0.35);
    }

    // A hold replaced before its badge appeared never fades in.
    Hold h;
    h.window.show(h.hold("first"), 30);
    h.queue.advance(0.3);
    // Its own fade is due 10.7 s later, so neither badge may appear in the second that follows.
    h.window.show(h.hold("second", -10), 30);
    h.queue.advance(1);
    EXPECT_FALSE(h.surfaces.made[0].fadedAt);
    EXPECT_FALSE(h.surfaces.made[1].fadedAt);
}

TEST(HoldWindow, APictureThatDoesNotLoadShowsNothingButEndsTheEarlierHold) {
    Hold h;
    h.window.show(h.hold("first"), 30);
    h.queue.run();
    h.surfaces.loads = false;
    h.window.show(h.hold("second"), 30);
    h.queue.advance(31);
    EXPECT_FALSE(h.window.shown());
    EXPECT_EQ(h.surfaces.made.size(), 1u);
    // Gone at 0, when the second show ran, and not at its own limit of 30.
    EXPECT_EQ(h.surfaces.made[0].goneAt, 0);
    EXPECT_EQ(h.window.generation(), 2);
}

TEST(HoldWindow, WorkLeftWhenTheHoldWindowGoesIsDropped) {
    ManualQueue queue;
    int made = 0;
    {
        HoldWindow window({queue.thread(),
                           [&](const UpdateHold&) -> std::unique_ptr<HoldSurface> {
                               ++made;
                               return nullptr;
                           },
                           [] { return 0.0; }});
        window.show(UpdateHold{"/p.png", std::nullopt, "x", {0, 0, 10, 10}, 0, false}, 30);
        window.hide(1);
    }
    // Goes beyond the hide at 1 s and the give-up time of 30 s. The factory is not called even
    // once, as show() had merely queued its work.
    queue.advance(40);
    EXPECT_EQ(made, 0);
    EXPECT_TRUE(queue.idle());
}
