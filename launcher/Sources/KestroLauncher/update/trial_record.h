#pragma once

#include <filesystem>

namespace kestro::TrialRecord {

// Lets a launcher update refused on this machine be tried again: clears the
// refused version of <root>/launcher-trial.json. Not built yet: does nothing.
void clearRefused(const std::filesystem::path& root);

}  // namespace kestro::TrialRecord
