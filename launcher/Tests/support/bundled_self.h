#pragma once

#include "forked.h"

#include <filesystem>
#include <optional>
#include <string>

namespace kestro::test {

// Puts a copy of an executable at <app>/Contents/MacOS/<name>, and of the
// launcher's window module beside it when there is one, with
// Contents/Info.json holding infoJson when given, and returns the copy's path.
std::filesystem::path placeInBundle(const std::filesystem::path& executable, const std::filesystem::path& app,
                                    const std::string& name, const std::optional<std::string>& infoJson);

// placeInBundle for the running test program.
std::filesystem::path placeSelfInBundle(const std::filesystem::path& app, const std::string& name,
                                        const std::optional<std::string>& infoJson);

// Runs one test of a test program (a DISABLED_ one included) in a child
// process, as if the program were started by that path.
ForkedResult runOneTest(const std::filesystem::path& program, const std::string& testName);

}  // namespace kestro::test
