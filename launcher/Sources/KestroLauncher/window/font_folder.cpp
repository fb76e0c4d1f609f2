// Where the fonts are: without the window toolkit, so that the launcher can
// follow its bundle without loading it.

#include "window/font_set.h"

#include "Platform/bundle.h"

#include <mutex>
#include <optional>

namespace kestro {

namespace {
std::mutex movedLock;
std::optional<std::filesystem::path>& movedBundle() {
    static auto& moved = *new std::optional<std::filesystem::path>;
    return moved;
}
}  // namespace

std::filesystem::path FontSet::bundleFolder() {
    std::lock_guard guard(movedLock);
    return movedBundle().value_or(Bundle::main().url()) / "Contents" / "Resources" / "Fonts";
}

void FontSet::bundleMoved(const std::filesystem::path& bundle) {
    std::lock_guard guard(movedLock);
    movedBundle() = bundle;
}

}  // namespace kestro
