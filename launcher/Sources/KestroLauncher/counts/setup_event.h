#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestro {

// One setup event as it waits in the queue and goes out: only words of fixed
// vocabularies, whole numbers and a random id, so that the text can be written
// without escaping and nothing about the user fits into it.
struct SetupEvent {
    // The four facts of a start, as the "startup" member holds them.
    struct Startup {
        std::string appRelease;
        std::string engineVersion;
        std::string termination;
        std::string phase;

        bool operator==(const Startup&) const = default;
    };

    std::string eventId;    // a lower-case version-4 UUID
    int64_t occurredAtMs = 0;
    std::string stage;      // "install", "hydrate", "start"
    std::string outcome;    // "started", "done", "failed", "abandoned"
    std::optional<std::string> step;
    std::optional<std::string> cause;
    int64_t seconds = 0;
    std::optional<int64_t> attempt;
    std::optional<Startup> startup;

    // The event line: one JSON object without blanks, keys in their fixed
    // order, optional ones left out. Every value must be valid (see valid()).
    std::string line() const;

    // Whether every value is of its vocabulary and range, and the event
    // carries the parts its stage and outcome carry, no others.
    bool valid() const;
    // Whether the event carries the parts its stage and outcome carry when
    // the recorder writes it, and no others.
    bool carriesItsParts() const;

    // The event a line holds, when the line is exactly one that line() would
    // write for a valid event; none for anything else (other keys, order,
    // blanks, words or numbers).
    static std::optional<SetupEvent> parse(std::string_view line);

    // Vocabularies.
    static bool isStage(std::string_view word);
    static bool isOutcome(std::string_view word);
    static bool isStep(std::string_view word);   // the eleven step names or "other"
    static bool isCause(std::string_view word);  // the seven classes or "other"
    static bool isAppRelease(std::string_view word);     // 12 hex, "other" or "none"
    static bool isEngineVersion(std::string_view word);  // 12 hex, "electron", "other" or "none"
    static bool isTermination(std::string_view word);
    static bool isPhase(std::string_view word);
    static bool isStartup(const Startup& startup);

    // The "startup" member, led by its comma.
    static std::string startupMember(const Startup& startup);

    // A step name as it may be recorded: one of the eleven, else "other".
    static std::string knownStep(std::string_view name);

    // The class of a failure text: the first class one of whose phrases the
    // lower-cased text contains, else "other". The text itself goes nowhere.
    static std::string causeOf(std::string_view failure);

    // Whole seconds of an elapsed time: 0 below 500 ms, else rounded to the
    // nearest second (halves up), at most one week.
    static int64_t wholeSeconds(int64_t elapsedMs);

    static constexpr int64_t kMaxSeconds = 604800;
    static constexpr int64_t kMaxAttempt = 99;
};

// Whether the text is a lower-case version-4 UUID of the standard variant.
bool isInstallIdForm(std::string_view text);

// A new random lower-case version-4 UUID.
std::string newUuid();

}  // namespace kestro
