#include "counts/setup_report.h"

#include "foundation/graphemes.h"

namespace kestro {

std::string SetupReport::startVersion(std::string_view commit, const std::optional<std::string>& engine) {
    return std::string(firstGraphemes(commit, 80)) + " " +
           (engine ? std::string(firstGraphemes(*engine, 40)) : std::string("electron"));
}

}  // namespace kestro
