#include "update/trial_record.h"

namespace kestro::TrialRecord {

void clearRefused(const std::filesystem::path&) {}

}  // namespace kestro::TrialRecord
