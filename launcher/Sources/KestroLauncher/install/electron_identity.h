#pragma once

#include <string>

// The code identity of the application: the wrapper that Electron starts in,
// and the requirement that signed code of the maker satisfies.
namespace kestro::ElectronIdentity {

// The code requirement that a signed wrapper and the engine's application
// must satisfy, made once from the deployment's team identifier.
const std::string& requirement();

// True when this process's environment holds KESTRO_LAUNCHER_UNSIGNED_ELECTRON
// with the value "1" (white space around it ignored): the user takes code
// that is not signed. Read anew at each call.
bool unsignedOptIn();

}  // namespace kestro::ElectronIdentity
