// The sender of the setup counts: batches of queued events go to the counts
// endpoint, only while the consent is on, and leave the queue once answered.

#include "counts/setup_report.h"

#include "base/logger.h"
#include "base/text.h"
#include "counts/counts_endpoints.h"
#include "foundation/http.h"
#include "foundation/url.h"
#include "update/launcher_updater.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <random>
#include <sys/stat.h>
#include <unordered_set>

namespace kestro {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBatchEvents = 20;
// Counts the events and the commas between them, not the JSON that sendRound puts around them.
constexpr size_t kBatchBytes = 7872;
// Milliseconds, so 15 minutes; the cap applies before jitter, which can still add up to a quarter.
constexpr int64_t kMaxBase = 900000;
constexpr int64_t kMaxRetryAfter = 3600000;
constexpr double kPostSeconds = 10;
constexpr std::string_view kUserAgent = "KestroLauncher";
constexpr std::string_view kGenSuffix = "\tgen=";

// Matches the raw text without parsing it, so it relies on the event being written with no space
// around the colon.
bool isStartKind(std::string_view event) {
    return event.find(R"("outcome":"started")") != std::string_view::npos ||
           event.find(R"("stage":"start")") != std::string_view::npos;
}

// A Retry-After of whole seconds ("+"/"-" allowed) in milliseconds; dates and anything else give 0.
int64_t retryAfterMs(const std::optional<std::string>& header) {
    if (!header) return 0;
    std::string_view value = trimSpacesTabs(*header);
    bool negative = false;
    if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
        negative = value.front() == '-';
        value.remove_prefix(1);
    }
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    int64_t seconds = 0;
    for (const char c : value) {
        // Past an hour it is the cap anyway.
        if (seconds > kMaxRetryAfter) break;
        seconds = seconds * 10 + (c - '0');
    }
    // The loop stops early so that a long run of digits can't overflow. The product can still
    // reach 3,600,000,000 ms; backoff cuts it to one hour.
    const int64_t ms = std::min(seconds, kMaxRetryAfter) * 1000;
    return negative ? -ms : ms;
}

// A uniform draw from [0, bound).
int64_t uniformBelow(int64_t bound) {
    uint64_t draw = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&draw), sizeof draw) != 1) {
        std::random_device device;
        draw = (static_cast<uint64_t>(device()) << 32) ^ device();
    }
    // The bound must be above zero, since it is the divisor; jitter passes an odd number of at
    // least 3.
    return static_cast<int64_t>(draw % static_cast<uint64_t>(bound));
}

// An entry may be a bare id string or an object with a string eventId. Entries of another shape
// are skipped, and a missing or non-array key gives an empty list.
std::vector<std::string> idsListed(const nlohmann::json& answer, const char* key) {
    std::vector<std::string> ids;
    const auto list = answer.find(key);
    if (list == answer.end() || !list->is_array()) return ids;
    for (const nlohmann::json& entry : *list) {
        if (entry.is_string()) {
            ids.push_back(entry.get<std::string>());
        } else if (entry.is_object()) {
            const auto id = entry.find("eventId");
            if (id != entry.end() && id->is_string()) ids.push_back(id->get<std::string>());
        }
    }
    return ids;
}

}  // namespace

void SetupReport::flushLater() {
    bool wasRunning = false;
    {
        std::lock_guard guard(senderMutex_);
        // Set under the mutex before the notify, so a kick that arrives during a round is still
        // seen by the next wait. senderRunning_ changes under the same lock, so only the first
        // call starts the thread.
        senderKicked_ = true;
        wasRunning = senderRunning_;
        senderRunning_ = true;
    }
    senderWake_.notify_all();
    if (!wasRunning && seams.sender) sender_ = std::thread([this] { senderLoop(); });
}

void SetupReport::senderLoop() {
    for (;;) {
        const std::optional<int64_t> result = round();
        std::unique_lock guard(senderMutex_);
        if (senderStopping_) return;
        // Zero means the whole batch left the queue, so more may be waiting and the next round
        // starts at once.
        if (result && *result == 0) {
            senderKicked_ = false;
            continue;
        }
        // No value means there is nothing to retry by time, so only a kick or a stop ends the
        // wait. A kick also ends a timed wait, but round then returns the time still left instead
        // of sending early.
        if (!result) {
            senderWake_.wait(guard, [this] { return senderKicked_ || senderStopping_; });
        } else {
            senderWake_.wait_until(guard, Clock::now() + std::chrono::milliseconds(*result),
                                   [this] { return senderKicked_ || senderStopping_; });
        }
        if (senderStopping_) return;
        senderKicked_ = false;
    }
}

void SetupReport::stopSender() {
    {
        std::lock_guard guard(senderMutex_);
        senderStopping_ = true;
    }
    senderWake_.notify_all();
    // The join waits for a round already in progress, including its HTTP request.
    if (sender_.joinable()) sender_.join();
}

bool SetupReport::production() const {
    if (env("KESTRO_COUNTS_INTERNAL") == "1" || !isPublishedLauncher_) return false;
    struct stat info {};
    // With no home folder there is no marker to look for, and the answer is true. lstat does not
    // follow links, so even a dangling link of that name counts as the marker.
    return home_.empty() || ::lstat((home_ / ".kestro-internal").c_str(), &info) != 0;
}

std::string SetupReport::endpoint() const {
    // A value from the environment wins over both built-in endpoints unless it is blank. The
    // result may be empty, in which case sendRound sends nothing.
    if (const auto given = env("KESTRO_ANONYMOUS_COUNTS_ENDPOINT")) {
        const std::string_view trimmed = trimSpacesTabs(*given);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    const CountsEndpoints& builtIn = builtInCountsEndpoints();
    return std::string(production() ? builtIn.production : builtIn.development);
}

int64_t SetupReport::backoffBase(int64_t failures) {
    int64_t base = 5000;
    // Doubles from 5 s: 0 failures give 5000, 1 gives 10000, 7 give 640000, and 8 reach 1280000,
    // which is cut to 900000. The loop ends there, so a large failure count can't overflow.
    for (int64_t i = 0; i < failures && base <= 899999; ++i) base *= 2;
    return std::min(base, kMaxBase);
}

// Counts one more failure and returns the wait in milliseconds, the longer of the server's and our
// own. With two failures before it the base is 20000, jittered to 15000-25000, so a Retry-After of
// 60 s wins with 60000; a negative one always loses.
int64_t SetupReport::backoff(int64_t retryAfter) {
    const int64_t failures = senderFailures_++;
    return std::max(std::min(retryAfter, kMaxRetryAfter), jitter(backoffBase(failures)));
}

int64_t SetupReport::jitter(int64_t x) {
    if (x < 4) return x;
    // Spreads x by a quarter either way: 5000 gives 3750 plus a draw from 0 to 2500, so 3750 to
    // 6250. Setting the low bit makes the bound 2501, which lets the upper end be drawn.
    return x - x / 4 + uniformBelow((x / 2) | 1);
}

// Takes events in queue order, but only those of the given gen and of one kind, start or not,
// which the first event taken decides. The others stay queued for a later batch.
SetupReport::Batch SetupReport::pick(const std::vector<std::string>& lines, const std::string& gen) const {
    Batch batch;
    size_t size = 0;
    std::optional<bool> kind;
    for (const std::string& line : lines) {
        if (batch.lines.size() >= kBatchEvents) break;
        const size_t suffix = line.find(kGenSuffix);
        const std::string_view event = std::string_view(line).substr(0, suffix);
        const std::string lineGenText = suffix == std::string::npos ? "" : line.substr(suffix + kGenSuffix.size());
        if (lineGenText != gen) continue;
        const auto id = lineId(event);
        if (!id) continue;
        const bool start = isStartKind(event);
        if (kind && *kind != start) continue;
        // The extra byte is the joining comma. With events of 400 bytes, 19 take 7618 bytes and a
        // twentieth would make 8019, over the limit, so the batch ends at 19.
        const size_t add = event.size() + (batch.lines.empty() ? 0 : 1);
        if (size + add <= kBatchBytes) {
            batch.lines.emplace_back(event);
            batch.ids.push_back(*id);
            size += add;
            kind = start;
        } else if (!batch.lines.empty()) {
            break;
        }
        // A line too long to go even alone is never sent.
    }
    return batch;
}

SetupReport::Answer SetupReport::answer(long status, const std::optional<std::string>& body,
                                        const std::vector<std::string>& ids) {
    // Any status outside 2xx, including the 0 of a failed exchange, removes nothing.
    if (status < 200 || status > 299) return {Verdict::retry, {}, 0};
    const nlohmann::json parsed = body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
    const auto stored = parsed.is_object() ? parsed.find("stored") : parsed.end();
    // A 2xx answer without a "stored" list, or with no readable JSON at all, counts as taking the
    // whole batch.
    if (!parsed.is_object() || stored == parsed.end() || !stored->is_array()) return {Verdict::accepted, ids, 0};
    std::unordered_set<std::string> done;
    // Rejected events leave the queue just as stored ones do, so they are not sent again. Ids that
    // were not in this batch are ignored below, and ids in no list stay queued.
    for (const char* key : {"stored", "rejected"})
        for (std::string& id : idsListed(parsed, key)) done.insert(std::move(id));
    const std::vector<std::string> deferredIds = idsListed(parsed, "deferred");
    const std::unordered_set<std::string> deferred(deferredIds.begin(), deferredIds.end());
    Answer result{Verdict::accepted, {}, 0};
    for (const std::string& id : ids) {
        if (done.count(id) != 0)
            result.removed.push_back(id);
        else if (deferred.count(id) != 0)
            ++result.deferred;
    }
    return result;
}

// Returns 0 when the next round may start now, a positive wait in milliseconds, or no value when
// there is nothing to time a retry for. sendLock_ keeps the sender thread and flushBeforeExit from
// sending at the same time and guards the read of retryAt_.
std::optional<int64_t> SetupReport::round(std::optional<Clock::time_point> deadline) {
    // Events this process could not queue yet; at exit, worth waiting for the lock within the budget.
    settle(deadline);
    std::unique_lock sending(sendLock_, std::defer_lock);
    if (deadline) {
        if (!sending.try_lock_until(*deadline)) return std::nullopt;
    } else {
        sending.lock();
    }
    if (retryAt_) {
        const int64_t left = *retryAt_ - steadyMs();
        if (left > 0) return left;
    }
    const std::optional<int64_t> result = sendRound(deadline);
    if (result && *result > 0)
        retryAt_ = steadyMs() + *result;
    else
        retryAt_.reset();
    return result;
}

// Holds the queue only while picking the batch and again while removing what was answered; the
// request runs between the two without it, so a slow server does not block writers of the queue.
std::optional<int64_t> SetupReport::sendRound(std::optional<Clock::time_point> deadline) {
    const int64_t now = nowMs();
    const CountsState state = countsState();
    std::optional<std::string> gen;
    Batch batch;
    {
        const QueueHold hold(*this);
        if (!hold) {
            log("counts: another process holds setup-counts.lock; setup events wait");
            return backoff(0);
        }
        if (state == CountsState::off) {
            // With consent off, both the remembered ids and the queued events go, and nothing is
            // sent until a later kick.
            answered_.clear();
            if (readQueue(hold)) {
                writeDurable(queueFile(), "");
                log("counts: anonymous counts are off; removed the waiting setup events");
            }
            return std::nullopt;
        }
        // Events the endpoint has taken never go again, even when the queue can't be rewritten.
        if (!answered_.empty()) {
            // Must come before the pick, or a batch could hold events the endpoint has already
            // taken.
            if (!removeAnswered(hold, answered_)) {
                log("counts: could not remove " + std::to_string(answered_.size()) +
                    " sent setup event(s) from the queue; they are not sent again");
                return backoff(0);
            }
            answered_.clear();
            senderFailures_ = 0;
        }
        gen = countsGen();
        const Compacted compacted = compactQueue(hold, now, gen);
        if (compacted.lines.empty()) return std::nullopt;
        // When consent or gen can't be read the batch stays empty but the queue is kept; the check
        // below reports it once the hold is released.
        if (state == CountsState::on && gen) batch = pick(compacted.lines, *gen);
    }
    if (seams.afterPick) seams.afterPick();
    if (state != CountsState::on || !gen) {
        log(std::string("counts: can't read whether anonymous counts are on") + (gen ? "" : " (or since when)") +
            "; setup events wait");
        return backoff(0);
    }
    if (batch.lines.empty()) return std::nullopt;
    const std::optional<std::string> id = installId();
    if (!id) return backoff(0);
    // The consent may have changed since the batch was picked.
    if (countsState() != CountsState::on || countsGen() != gen) return backoff(0);

    const std::string target = endpoint();
    const auto parsed = parseUrl(target);
    // An unusable address ends the round without a backoff, as waiting would not change it; the
    // events stay queued.
    if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http") || parsed->host.empty()) return std::nullopt;

    std::string body = R"({"schemaVersion":1,"environment":")" + std::string(production() ? "production" : "development") +
                       R"(","installId":")" + *id + R"(","release":"0.0.0+l)" +
                       std::to_string(LauncherUpdater::ownVersion()) + R"(","platform":"linux","events":[)";
    for (size_t i = 0; i < batch.lines.size(); ++i) body += (i == 0 ? "" : ",") + batch.lines[i];
    body += "]}";

    double seconds = kPostSeconds;
    if (deadline) {
        // The request gets what is left of the exit budget, so 3 s left means a 3 s limit instead
        // of 10; at 0.1 s or less it is not started.
        seconds = std::min(seconds, std::chrono::duration<double>(*deadline - Clock::now()).count());
        if (seconds <= 0.1) return std::nullopt;
    }
    const Posted posted = post(target, body, seconds);
    const Answer answered = answer(posted.status, posted.body, batch.ids);

    // Only a 2xx answer removes anything. Events it took that could not leave
    // the queue make the round a failed one; they wait in memory to be removed.
    bool removed = false;
    if (!answered.removed.empty()) {
        const std::set<std::string> done(answered.removed.begin(), answered.removed.end());
        const QueueHold hold(*this);
        removed = hold && removeAnswered(hold, done);
        if (!removed) answered_.insert(done.begin(), done.end());
    }
    // Must precede the backoff below: after five failures a partly taken batch then waits from the
    // 5 s base, not from 160 s.
    if (removed) senderFailures_ = 0;
    const int64_t result =
        removed && answered.removed.size() == batch.ids.size() ? 0 : backoff(posted.retryAfterMs);
    log("counts: " + std::to_string(batch.lines.size()) + " setup event(s) to " + target + ": HTTP " +
        std::to_string(posted.status) + "; " + std::to_string(answered.removed.size()) + " done" +
        (answered.deferred > 0 ? ", some deferred" : "") + ", next try " +
        (result == 0 ? std::string("now") : "in " + std::to_string((result + 500) / 1000) + "s"));
    return result;
}

SetupReport::Posted SetupReport::post(const std::string& target, const std::string& body, double seconds) const {
    Posted posted;
    std::string received;
    Net::Exchange exchange{
        Net::Request(target, "POST", {{"Content-Type", "application/json"}, {"User-Agent", std::string(kUserAgent)}},
                     body),
        {seconds, seconds},
        [&posted](const Net::Response& response) {
            posted.status = response.status;
            posted.retryAfterMs = retryAfterMs(response.header("Retry-After"));
            return true;
        },
        [&received](std::string_view piece) {
            // An answer lists at most a batch of ids; more is not one.
            if (received.size() + piece.size() > 1 << 20) return false;
            received.append(piece);
            return true;
        }};
    // A redirect comes back as its own 3xx status, which answer treats as a retry.
    exchange.followRedirects = false;
    const Net::ExchangeEnd end = Net::perform(exchange);
    // An exchange that broke off yields status 0 even if a 200 had arrived, so a cut body is never
    // taken for an answer.
    if (!end.responded || end.error) return Posted{};
    posted.body = std::move(received);
    return posted;
}

void SetupReport::flushBeforeExit(std::chrono::milliseconds budget, int rounds) {
    // One deadline covers all the rounds together, not each of them.
    const Clock::time_point deadline = Clock::now() + budget;
    for (int i = 0; i < rounds && Clock::now() < deadline; ++i) {
        const std::optional<int64_t> next = round(deadline);
        // Goes on only after a fully sent batch; a backoff is not waited out at exit, and what
        // remains stays queued.
        if (!next || *next != 0) return;
    }
}

}  // namespace kestro
