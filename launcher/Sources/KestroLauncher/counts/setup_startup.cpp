/*
 * Reduces one application start to the few controlled words that setup counts and the return-from
 * record may carry. The constructor fixes the release and engine words, and advance moves the
 * phase forward as reports come in. From there the facts take two ways out: json checks them
 * against SetupEvent's vocabularies, while note writes them for one commit.
 */
#include "counts/setup_startup.h"

#include <algorithm>
#include <csignal>
#include <nlohmann/json.hpp>

namespace kestro {

// A missing engine becomes "electron" here, because revision would turn it into "other".
SetupStartup::SetupStartup(const std::optional<std::string>& release, const std::optional<std::string>& engine)
    : appRelease(revision(release, {40, 64})), engineVersion(engine ? revision(engine, {12}) : "electron") {}

void SetupStartup::advance(const std::optional<std::string>& reported) {
    // An empty optional equals neither word, so it is never dereferenced. A late "host-connected"
    // cannot pull "window-painted" back.
    if (reported == "window-painted" || (reported == "host-connected" && phase == "spawned")) phase = *reported;
}

std::string SetupStartup::exitBucket(int32_t code, int32_t signal) {
    // The code counts only without a signal: 2 gives "exit-other", -1 gives "other".
    if (signal == 0) {
        switch (code) {
        case 0:
        case 1:
        case 126:
        case 127:
            return "exit-" + std::to_string(code);
        default:
            return code < 0 ? "other" : "exit-other";
        }
    }
    // By the signal's name, so the buckets mean the same on every system.
    struct Named {
        int number;
        const char* bucket;
    };
    // SIGBUS, for example, is 10 on macOS but 7 on Linux.
    for (const Named named : {Named{SIGILL, "signal-ill"}, Named{SIGTRAP, "signal-trap"}, Named{SIGABRT, "signal-abort"},
                              Named{SIGKILL, "signal-kill"}, Named{SIGBUS, "signal-bus"}, Named{SIGSEGV, "signal-segv"},
                              Named{SIGTERM, "signal-term"}})
        if (signal == named.number) return named.bucket;
    return "signal-other";
}

std::string SetupStartup::revision(const std::optional<std::string>& value, std::initializer_list<size_t> lengths) {
    if (!value || std::find(lengths.begin(), lengths.end(), value->size()) == lengths.end()) return "other";
    const bool hex = std::all_of(value->begin(), value->end(),
                                 [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    // Upper-case digits fail the test above, so the same commit in capitals yields "other".
    return hex ? value->substr(0, 12) : "other";
}

SetupEvent::Startup SetupStartup::facts(const std::optional<SetupStartup>& startup) {
    if (!startup) return {"none", "none", "none", "not-started"};
    // The fields are open to every caller: only words of their vocabularies go out.
    const auto only = [](const std::string& field, bool valid) { return valid ? field : std::string("other"); };
    return {only(startup->appRelease, SetupEvent::isAppRelease(startup->appRelease)),
            only(startup->engineVersion, SetupEvent::isEngineVersion(startup->engineVersion)),
            only(startup->termination, SetupEvent::isTermination(startup->termination)),
            SetupEvent::isPhase(startup->phase) ? startup->phase : std::string("launching")};
}

std::string SetupStartup::json(const std::optional<SetupStartup>& startup) {
    return SetupEvent::startupMember(facts(startup));
}

std::string SetupStartup::note(const std::optional<SetupStartup>& startup, std::string_view commit) {
    // An unset head must not match an empty commit. The later reads of startup rely on this test
    // having found one.
    const bool ours = startup && !startup->head.empty() && startup->head == commit;
    nlohmann::ordered_json record;
    record["commit"] = std::string(commit);
    record["termination"] = ours ? startup->termination : "none";
    record["phase"] = ours ? (startup->ready ? "ready" : startup->phase) : "not-started";
    record["engine"] = ours ? startup->engineVersion : "none";
    // With the replace handler, invalid UTF-8 in the commit becomes a replacement character; the
    // default handler would throw.
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace kestro
