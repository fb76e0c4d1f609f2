/*
 * Hands launcher state and input to the lui model and paints that model through a canvas made on
 * demand. render passes repaired texts to the model in one call, the input methods stamp their
 * events with uptime, and nextAction reads back what the user asked for. Painting and snapshots go
 * through canvas(), which loads the toolkit; state and input reach the model without one.
 */
#include "window/launcher_view.h"

#include "base/logger.h"
#include "base/process_exit.h"
#include "base/text.h"
#include "window/toolkit.h"

#include <chrono>
#include <climits>
#include <vector>

namespace kestro {

namespace {

LuiModelPtr newModel() {
    LuiModelPtr model(lui_new(LUI_PLATFORM_GENERIC));
    if (!model) {
        log("ui: no memory for the window");
        terminateProcess(1);
    }
    return model;
}

// The model takes 32-bit counts; a longer list is beyond anything the launcher shows.
int count(size_t n) {
    if (n > static_cast<size_t>(INT_MAX)) {
        log("ui: too many lines for the window");
        terminateProcess(1);
    }
    return static_cast<int>(n);
}

// The first letter decides; any other status, the empty one included, counts as changed. The views
// point at string literals, so they stay valid after the call.
std::string_view changeKind(const std::string& status) {
    if (status.starts_with("A")) return "added";
    if (status.starts_with("D")) return "removed";
    return "changed";
}

}  // namespace

LauncherView::LauncherView(std::function<const FontSet&()> fonts) : model_(newModel()), fonts_(std::move(fonts)) {}

LauncherView::LauncherView(const FontSet& fonts) : LauncherView([&fonts]() -> const FontSet& { return fonts; }) {}

LauncherView::~LauncherView() = default;

Canvas* LauncherView::canvas() {
    // A failed load leaves canvas_ empty, so the next call tries again. toolkit_ is set first, so
    // callers that get a canvas may use toolkit_ unchecked.
    if (!canvas_) {
        toolkit_ = WindowToolkit::load();
        if (toolkit_ == nullptr) return nullptr;
        // The canvas is paired with the deleter of the toolkit that made it.
        canvas_ = decltype(canvas_)(toolkit_->newCanvas(fonts_()), toolkit_->deleteCanvas);
    }
    return canvas_.get();
}

double LauncherView::uptime() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void LauncherView::render(const LauncherViewState& state) {
    // The model copies what it keeps, so the repaired texts need only live through the call.
    const std::string status = decodeUtf8Lossy(state.status);
    const std::string reason = decodeUtf8Lossy(state.reason);
    const std::string title = decodeUtf8Lossy(state.title);
    const std::string version = decodeUtf8Lossy(state.version);

    std::vector<std::string> outputText;
    outputText.reserve(state.output.size());
    for (const std::string& line : state.output) outputText.push_back(decodeUtf8Lossy(line));
    // These views point into outputText, which must not change until the model has been handed the
    // state.
    const std::vector<std::string_view> output(outputText.begin(), outputText.end());

    // With 250 changes, the first 200 are passed and more_changes becomes 50.
    const size_t passed = std::min(state.changes.size(), kMaxChanges);
    std::vector<std::string> paths;
    std::vector<LuiChange> changes;
    paths.reserve(passed);
    changes.reserve(passed);
    // The paths are all stored before the changes refer to them; a later reallocation would move
    // the strings and leave those references dangling.
    for (size_t i = 0; i < passed; ++i) paths.push_back(decodeUtf8Lossy(state.changes[i].path));
    for (size_t i = 0; i < passed; ++i) changes.push_back({paths[i], changeKind(state.changes[i].status)});

    LuiState s;
    s.phase = static_cast<int>(state.phase);
    s.status = status;
    s.reason = reason;
    s.title = title;
    s.version = version;
    const bool starting = state.phase == LauncherViewState::Phase::starting;
    // Outside the starting phase the bar gets an empty span, whatever progress the state still
    // carries.
    s.progress = starting ? state.progress : 0;
    s.progress_to = starting ? state.progressTo : 0;
    // offerRecovery wins when both flags are set; 2 is passed for undoBesideRetry alone.
    s.recovery = state.offerRecovery ? 1 : state.undoBesideRetry ? 2 : 0;
    s.can_repair = state.canRepair;
    s.has_known_good = state.hasKnownGood;
    // count ends the process rather than let a size wrap to a negative number. The changes need no
    // such check, being capped at kMaxChanges.
    s.output = std::span<const std::string_view>(output.data(), static_cast<size_t>(count(output.size())));
    s.changes = std::span<const LuiChange>(changes.data(), changes.size());
    s.more_changes = count(state.changes.size() - passed);
    lui_set_state(model_.get(), &s, uptime());
}

bool LauncherView::paint(cairo_t* cr) {
    Canvas* on = canvas();
    // Without a canvas this is false, so the caller is told that nothing moves.
    return on != nullptr && toolkit_->paintFrame(model_.get(), *on, cr, uptime()) != 0;
}

std::optional<std::string> LauncherView::snapshot(const std::filesystem::path& file, int scale) {
    // Unlike paint, a missing canvas is reported as text, because the caller expects a file.
    Canvas* on = canvas();
    if (on == nullptr) return "no window toolkit";
    return toolkit_->writeSnapshot(model_.get(), *on, file, scale, uptime());
}

void LauncherView::setDark(bool dark) { lui_set_dark(model_.get(), dark ? 1 : 0); }

bool LauncherView::dirty() const { return lui_dirty(model_.get()) != 0; }

void LauncherView::showSettings(bool open) { lui_show_settings(model_.get(), open ? 1 : 0, uptime()); }

std::string LauncherView::logText() const { return decodeUtf8Lossy(lui_log_text(model_.get())); }

std::optional<LuiAction> LauncherView::nextAction() {
    LuiAction action{};
    if (lui_next_action(model_.get(), &action) == 0) return std::nullopt;
    return action;
}

void LauncherView::pointerMove(double x, double y) {
    lui_pointer_move(model_.get(), static_cast<float>(x), static_cast<float>(y), uptime());
}

void LauncherView::pointerLeave() { lui_pointer_leave(model_.get(), uptime()); }

void LauncherView::pointerDown(double x, double y) {
    lui_pointer_down(model_.get(), static_cast<float>(x), static_cast<float>(y), uptime());
}

void LauncherView::pointerUp(double x, double y) {
    lui_pointer_up(model_.get(), static_cast<float>(x), static_cast<float>(y), uptime());
}

void LauncherView::scroll(double x, double y, double dy) {
    lui_scroll(model_.get(), static_cast<float>(x), static_cast<float>(y), static_cast<float>(dy), uptime());
}

void LauncherView::key(LuiKey key, bool shift) { lui_key(model_.get(), key, shift ? 1 : 0, uptime()); }

}  // namespace kestro
