/*
 * Defines which setup events are well formed and turns them into single JSON lines and back. The
 * word lists bound the text values, valid() adds the ranges and the allowed combinations, and
 * line() writes the members in one fixed order. parse() reads just that form and accepts a line
 * only if writing the result again gives the same text. Helpers reduce free-form step names,
 * failure messages and durations to permitted values, and newUuid() makes ids of the form
 * isInstallIdForm() checks.
 */
#include "counts/setup_event.h"

#include "base/text.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <openssl/rand.h>
#include <random>

namespace kestro {

namespace {

bool oneOf(std::string_view word, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// Capitals are refused, so each value has a single spelling.
bool shortHex(std::string_view text) {
    return text.size() == 12 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// This and the lists below match whole words, case included. None of their words needs JSON
// escaping, which line() relies on.
bool SetupEvent::isStage(std::string_view word) { return oneOf(word, {"install", "hydrate", "start"}); }

bool SetupEvent::isOutcome(std::string_view word) { return oneOf(word, {"started", "done", "failed", "abandoned"}); }

bool SetupEvent::isStep(std::string_view word) {
    return oneOf(word, {"bootstrap", "bundle", "bun", "engine", "git", "source", "sign", "packages", "start",
                        "after_update", "ordinary", "other"});
}

bool SetupEvent::isCause(std::string_view word) {
    return oneOf(word, {"checksum", "disk", "access", "timeout", "network", "crash", "tool", "other"});
}

bool SetupEvent::isAppRelease(std::string_view word) { return shortHex(word) || oneOf(word, {"other", "none"}); }

bool SetupEvent::isEngineVersion(std::string_view word) {
    return shortHex(word) || oneOf(word, {"electron", "other", "none"});
}

bool SetupEvent::isTermination(std::string_view word) {
    return oneOf(word, {"exit-0", "exit-1", "exit-126", "exit-127", "exit-other", "signal-ill", "signal-trap",
                        "signal-abort", "signal-kill", "signal-bus", "signal-segv", "signal-term", "signal-other",
                        "other", "spawn-failed", "timeout", "reported-failure", "none"});
}

bool SetupEvent::isPhase(std::string_view word) {
    return oneOf(word, {"launching", "spawned", "window-painted", "host-connected", "not-started"});
}

bool SetupEvent::isStartup(const Startup& startup) {
    return isAppRelease(startup.appRelease) && isEngineVersion(startup.engineVersion) &&
           isTermination(startup.termination) && isPhase(startup.phase);
}

// Starts with a comma because line() appends it after other members. Nothing is escaped, so the
// values must have passed isStartup().
std::string SetupEvent::startupMember(const Startup& startup) {
    return R"(,"startup":{"appRelease":")" + startup.appRelease + R"(","engineVersion":")" + startup.engineVersion +
           R"(","termination":")" + startup.termination + R"(","phase":")" + startup.phase + R"("})";
}

// "git" stays "git", while a name outside the list, such as "compile", becomes "other". The
// original name does not reach the event.
std::string SetupEvent::knownStep(std::string_view name) {
    return isStep(name) ? std::string(name) : std::string("other");
}

// Reduces a failure message to one word of isCause(), so the message itself, which may hold paths
// or names, is not returned. The first class with a phrase found anywhere in the text wins.
std::string SetupEvent::causeOf(std::string_view failure) {
    struct Class {
        const char* name;
        std::initializer_list<std::string_view> phrases;
    };
    // The order matters, from specific to general: "git: could not resolve host" is network
    // because tool comes last, and "download failed: checksum mismatch" is checksum. The ")" in
    // "error 5)" keeps "error 53)" out, while "error 120" is left open to take in longer codes
    // such as 12002. Phrases must be lower case, since they are compared with lowered text.
    static const Class classes[] = {
        {"checksum", {"checksum"}},
        {"disk", {"no space", "not enough space", "disk full", "disk is full", "enospc", "error 112)", "quota"}},
        {"access",
         {"permission denied", "access is denied", "access denied", "operation not permitted", "eacces", "eperm",
          "error 5)", "error 32)", "being used by another process", "read-only file system"}},
        {"timeout", {"timed out", "timeout", "within ", "took too long"}},
        {"network",
         {"http", "could not resolve", "couldn't resolve", "could not connect", "couldn't connect", "connection",
          "network", "reach", "ssl", "tls", "certificate", "download", "offline", "internet", "curl", "winhttp",
          "error 120", "error 121"}},
        {"crash", {"crash", "stopped before", "signal", "quit before"}},
        {"tool", {"git", "bun", "tar", "exit", "failed"}},
    };
    const std::string lower = asciiLower(failure);
    for (const Class& each : classes)
        for (const std::string_view phrase : each.phrases)
            if (lower.find(phrase) != std::string::npos) return each.name;
    return "other";
}

// Rounds to the nearest second: 1499 gives 1 and 1500 gives 2. Negative times give 0. The upper
// limit is tested before 500 is added, so a huge value cannot overflow.
int64_t SetupEvent::wholeSeconds(int64_t elapsedMs) {
    if (elapsedMs < 500) return 0;
    if (elapsedMs > kMaxSeconds * 1000) return kMaxSeconds;
    return std::min((elapsedMs + 500) / 1000, kMaxSeconds);
}

// Optional members are checked only when present; whether they may or must be present is left to
// carriesItsParts(). parse() applies this to each line it reads.
bool SetupEvent::valid() const {
    return isInstallIdForm(eventId) && occurredAtMs >= 0 && isStage(stage) && isOutcome(outcome) &&
           (!step || isStep(*step)) && (!cause || isCause(*cause)) && seconds >= 0 && seconds <= kMaxSeconds &&
           (!attempt || (*attempt >= 1 && *attempt <= kMaxAttempt)) && (!startup || isStartup(*startup)) &&
           carriesItsParts();
}

// Decides which members go with which stage and outcome. It relies on valid() having checked the
// words first, so the last branch can take the outcome to be "abandoned".
bool SetupEvent::carriesItsParts() const {
    const bool start = stage == "start";
    // An install alone reports its beginning, before there is a step, cause or duration to give.
    // The attempt number is optional here.
    if (outcome == "started") return stage == "install" && !step && !cause && seconds == 0 && !startup;
    if (attempt) return false;  // only a started install is numbered
    // A finished start must name the step "after_update"; an empty step compares unequal and
    // fails. The other stages must name no step.
    if (outcome == "done") return !cause && !startup && (start ? step == "after_update" : !step);
    if (outcome == "failed") {
        if (!cause) return false;
        // An empty step also differs from "other", so a failed start without a step is accepted.
        if (start) return step != "other";  // a start's "other" is left out; its startup when it had one
        // Both sides must agree: a failed install needs a startup, and a failed hydrate must not
        // have one. Each needs a step.
        return step && (stage == "install") == startup.has_value();
    }
    // abandoned
    if (cause) return false;
    // As with a failed start, the step may be missing and the startup may be present or not.
    if (start) return step != "other";
    return step && !startup;
}

// parse() expects this exact order and spacing, so a change here must be made there too, and lines
// already queued in the old form would no longer parse. Values go in unescaped, which suits events
// that pass valid().
std::string SetupEvent::line() const {
    std::string out = R"({"eventId":")" + eventId + R"(","occurredAtMs":)" + std::to_string(occurredAtMs) +
                      R"(,"event":{"type":"setup_outcome","stage":")" + stage + R"(","outcome":")" + outcome + '"';
    if (step) out += R"(,"step":")" + *step + '"';
    if (cause) out += R"(,"cause":")" + *cause + '"';
    out += R"(,"seconds":)" + std::to_string(seconds);
    if (attempt) out += R"(,"attempt":)" + std::to_string(*attempt);
    if (startup) out += startupMember(*startup);
    return out + "}}";
}

// Each helper consumes what it matched from the front of rest, and the first mismatch ends the
// parse with nullopt.
std::optional<SetupEvent> SetupEvent::parse(std::string_view line) {
    // A scanner for the one form line() writes; the queue is read whole at
    // every change, so this stays cheap.
    std::string_view rest = line;
    const auto literal = [&rest](std::string_view text) {
        if (!rest.starts_with(text)) return false;
        rest.remove_prefix(text.size());
        return true;
    };
    // Takes the text up to the next quote, with no escapes understood. A stray backslash simply
    // stays in the value and fails the later checks.
    const auto word = [&rest]() -> std::optional<std::string> {
        const size_t end = rest.find('"');
        if (end == std::string_view::npos) return std::nullopt;
        std::string value(rest.substr(0, end));
        rest.remove_prefix(end + 1);
        return value;
    };
    const auto number = [&rest]() -> std::optional<int64_t> {
        int64_t value = 0;
        size_t digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
            const int digit = rest[digits] - '0';
            // Tested before multiplying, since signed overflow is undefined. With
            // 922337203685477580 read so far, a 7 still fits and gives INT64_MAX, while an 8 is
            // refused.
            if (value > (INT64_MAX - digit) / 10) return std::nullopt;
            value = value * 10 + digit;
            ++digits;
        }
        if (digits == 0) return std::nullopt;
        rest.remove_prefix(digits);
        return value;
    };

    SetupEvent parsed;
    std::optional<std::string> text;
    std::optional<int64_t> whole;
    if (!literal(R"({"eventId":")") || !(text = word())) return std::nullopt;
    parsed.eventId = *text;
    if (!literal(R"(,"occurredAtMs":)") || !(whole = number())) return std::nullopt;
    parsed.occurredAtMs = *whole;
    if (!literal(R"(,"event":{"type":"setup_outcome","stage":")") || !(text = word())) return std::nullopt;
    parsed.stage = *text;
    if (!literal(R"(,"outcome":")") || !(text = word())) return std::nullopt;
    parsed.outcome = *text;
    // A literal that does not match leaves rest untouched, so a missing optional member just moves
    // on to the next test. Once its opening has matched, the value must follow.
    if (literal(R"(,"step":")")) {
        if (!(parsed.step = word())) return std::nullopt;
    }
    if (literal(R"(,"cause":")")) {
        if (!(parsed.cause = word())) return std::nullopt;
    }
    if (!literal(R"(,"seconds":)") || !(whole = number())) return std::nullopt;
    parsed.seconds = *whole;
    if (literal(R"(,"attempt":)")) {
        if (!(parsed.attempt = number())) return std::nullopt;
    }
    if (literal(R"(,"startup":{"appRelease":")")) {
        Startup startup;
        if (!(text = word())) return std::nullopt;
        startup.appRelease = *text;
        if (!literal(R"(,"engineVersion":")") || !(text = word())) return std::nullopt;
        startup.engineVersion = *text;
        if (!literal(R"(,"termination":")") || !(text = word())) return std::nullopt;
        startup.termination = *text;
        if (!literal(R"(,"phase":")") || !(text = word())) return std::nullopt;
        startup.phase = *text;
        if (!literal("}")) return std::nullopt;
        parsed.startup = std::move(startup);
    }
    // Nothing may follow the closing braces, not even a newline. The comparison below also refuses
    // spellings that number() lets through: "seconds":05 is read as 5 but would be written as 5.
    if (!literal("}}") || !rest.empty()) return std::nullopt;
    // Every value of its vocabulary, and written exactly as line() writes it.
    if (!parsed.valid() || parsed.line() != line) return std::nullopt;
    return parsed;
}

// Accepts a version 4 UUID in lower case: dashes at 8, 13, 18 and 23, the version digit '4' at 14,
// and the variant at 19, which is 8, 9, a or b.
bool isInstallIdForm(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (i == 14) {
            if (c != '4') return false;
        } else if (i == 19) {
            if (c != '8' && c != '9' && c != 'a' && c != 'b') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::string newUuid() {
    std::array<unsigned char, 16> bytes{};
    // If OpenSSL cannot supply random bytes, the system's random device fills them instead, so an
    // id is still produced.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        std::random_device device;
        for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(device());
    }
    // Sets the version and variant bits and keeps the rest random: 0xab in byte 6 becomes 0x4b,
    // and 0xff in byte 8 becomes 0xbf. These bytes begin at text positions 14 and 19, where
    // isInstallIdForm() looks for them.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    const std::string hex = hexLower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

}  // namespace kestro
