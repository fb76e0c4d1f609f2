#pragma once

#include "counts/setup_event.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace kestro {

// The facts of one start of the application that the setup counts carry and
// the return-from record repeats. Only controlled words: every field is a
// fixed word or a short lower-case hexadecimal prefix.
struct SetupStartup {
    std::string appRelease;     // 12 hex characters of the release commit, or "other"
    std::string engineVersion;  // "electron", 12 hex characters of the engine, or "other"
    std::string termination = "other";
    std::string phase = "launching";
    bool ready = false;
    std::string head;  // the commit the run started from; empty at first

    SetupStartup(const std::optional<std::string>& appRelease, const std::optional<std::string>& engineVersion);

    // The process was spawned.
    void spawned() { phase = "spawned"; }
    // A phase the application reported: "window-painted" always counts,
    // "host-connected" only straight after the spawn; anything else changes nothing.
    void advance(const std::optional<std::string>& reported);

    // How a run ended, as the counts group it: "exit-0", "exit-1", "exit-126",
    // "exit-127", "exit-other" (a negative code: "other"), or by signal
    // "signal-ill", "-trap", "-abort", "-kill", "-bus", "-segv", "-term", "-other".
    static std::string exitBucket(int32_t code, int32_t signal);

    // The first 12 characters of a value of one of the lengths made of 0-9
    // and a-f only; "other" for anything else, none included.
    static std::string revision(const std::optional<std::string>& value, std::initializer_list<size_t> lengths);

    // The four facts as a setup event carries them, each outside its
    // vocabulary as "other" (a phase as "launching", where every start begins);
    // for none "none", "none", "none", "not-started".
    static SetupEvent::Startup facts(const std::optional<SetupStartup>& startup);
    // The "startup" member of an event, led by its comma.
    static std::string json(const std::optional<SetupStartup>& startup);

    // The return-from record for leaving `commit`, one JSON line: the start's
    // facts when it started from that commit, else "none", "not-started", "none".
    static std::string note(const std::optional<SetupStartup>& startup, std::string_view commit);
};

}  // namespace kestro
