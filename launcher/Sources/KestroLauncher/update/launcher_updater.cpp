/*
 * Decides whether this process may look for launcher updates, then runs the checks one after
 * another on a serial queue. The constructor picks the channel, the code rule and the bundle to
 * replace; without a channel, starting and waiting do nothing. After start, a scheduled check
 * queues its own successor, while waiting callers on other threads get progress and the outcome
 * through state guarded by `lock`. The rest parses build numbers and wait statuses and holds
 * constants for update work.
 */
#include "update/launcher_updater.h"

#include "Platform/bundle.h"
#include "Platform/socket_writer.h"
#include "base/logger.h"
#include "base/text.h"
#include "foundation/deployment.h"
#include "foundation/shell.h"
#include "update/launcher_trial.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>

namespace kestro {

namespace {

// Seconds as a duration of the clock; none for nothing, a negative or no number.
template <typename Clock>
typename Clock::duration delayOf(double seconds) {
    // Negated so that NaN, which compares false with everything, also ends here.
    if (!(seconds > 0)) return Clock::duration::zero();
    // A year is as good as forever for a check, and keeps the clock arithmetic in range.
    const double bounded = std::min(seconds, 365.0 * 24 * 3600);
    return std::chrono::duration_cast<typename Clock::duration>(std::chrono::duration<double>(bounded));
}

const auto wallDelay = delayOf<std::chrono::system_clock>;
const auto waitFor = delayOf<std::chrono::steady_clock>;

}  // namespace

LauncherUpdater::Context LauncherUpdater::Context::ofProcess() {
    Context context;
    context.runningBundle = Bundle::main().url();
    context.ownVersion = LauncherUpdater::ownVersion();
    context.releasePublicKey = Deployment::releasePublicKey();
    context.releasesURL = Deployment::releasesURL();
    return context;
}

LauncherUpdater::LauncherUpdater(LauncherPaths paths, bool selfTest, Context context, Checker checker)
    : paths_(std::move(paths)), selfTest_(selfTest), context_(std::move(context)), checker_(std::move(checker)) {
    // A launcher on trial runs from a different bundle than the one updates replace; otherwise the
    // two are the same.
    installed_ = LauncherTrial::installedBundle().value_or(context_.runningBundle);
    // The floor of 5 seconds keeps a tiny or zero setting from running checks back to back; unset,
    // it is six hours.
    checkInterval_ = std::max(5.0, Options::seconds("KESTRO_LAUNCHER_UPDATE_INTERVAL_SECONDS", 21600, context_.env));
    requirement_ = defaultRequirement();

    // A channel named in the environment wins even in a self-test, an isolated run or a build
    // without a number. Only then is the requirement variable read, so the default channel keeps
    // the default rule.
    const auto variable = context_.env("KESTRO_LAUNCHER_UPDATE_URL");
    std::string url(trimWhitespace(variable.value_or("")));
    if (!url.empty()) {
        if (url.ends_with('/')) url.pop_back();
        base_ = url;
        const std::string rule(trimWhitespace(context_.env("KESTRO_LAUNCHER_UPDATE_REQUIREMENT").value_or("")));
        if (!rule.empty()) requirement_ = rule;
    } else if (context_.ownVersion != 0 && !selfTest_ && !paths_.isolated) {
        base_ = context_.releasesURL + "/launcher/stable";
    }
    // Downloaded code runs only once the release signature verified, so without a key nothing could pass.
    if (base_ && context_.releasePublicKey.empty()) {
        base_.reset();
        noKey_ = true;
    }
}

void LauncherUpdater::start() {
    if (!base_) {
        if (noKey_) log("update: this launcher pins no release key, so no update it downloads could be verified");
        log("update: off (version " + std::to_string(context_.ownVersion) + ")");
        return;
    }
    if (LauncherTrial::socket() >= 0) {
        {
            // Marked as deferred so that waitForFirstCheck answers off at once instead of sitting
            // out its timeout.
            std::lock_guard guard(lock);
            deferredStart_ = true;
        }
        log("update: on trial; checking once Kestro is ready");
        return;
    }
    const double delay = Options::seconds("KESTRO_LAUNCHER_UPDATE_DELAY_SECONDS", 0, context_.env);
    log("update: version " + std::to_string(context_.ownVersion) + "; checking " + *base_ + " in " +
        std::to_string(Shell::wholeSeconds(delay)) + "s, then every " +
        std::to_string(Shell::wholeSeconds(checkInterval_)) + "s");
    // Entered before the check is queued: with a delay of 0 it could otherwise leave the group
    // first, and a waiter could find the group empty and return early.
    firstCheck_.enter();
    schedule(delay);
}

void LauncherUpdater::schedule(double after) {
    queue_.after(wallDelay(after), [this] { scheduledCheck(); });
}

// A failure is retried within the hour: an interval of 21600 becomes 3600, while one of 600 stays
// 600.
double LauncherUpdater::nextCheckDelay(const CheckOutcome& outcome, double checkInterval) {
    if (outcome.kind == CheckOutcome::Kind::failed) return std::min(checkInterval, 3600.0);
    return checkInterval;
}

// Runs on the queue and schedules the next check only after this one ended, so the interval counts
// from end to start.
void LauncherUpdater::scheduledCheck() {
    const CheckOutcome outcome = check();
    bool first = false;
    {
        std::lock_guard guard(lock);
        // Only the first outcome is kept, and stored before the group is left, so a woken waiter
        // finds it and the single enter gets a single leave.
        if (!firstOutcome_) {
            firstOutcome_ = outcome;
            first = true;
        }
        lastProgress_.reset();
    }
    if (first) firstCheck_.leave();
    if (stopped_.load()) return;
    schedule(nextCheckDelay(outcome, checkInterval_));
}

void LauncherUpdater::report(const std::string& step, double from, double to) {
    Progress handler;
    {
        std::lock_guard guard(lock);
        lastProgress_ = ProgressReport{step, from, to};
        // Copied so that the handler runs without `lock`, which it may then take itself.
        handler = progressHandler_;
    }
    if (handler) handler(step, from, to);
}

LauncherUpdater::CheckOutcome LauncherUpdater::check() {
    if (checker_) return checker_([this](const std::string& step, double from, double to) { report(step, from, to); });
    return runCheck();
}

bool LauncherUpdater::firstCheckPending() {
    if (!base_) return false;
    std::lock_guard guard(lock);
    return !deferredStart_ && !firstOutcome_;
}

LauncherUpdater::CheckOutcome LauncherUpdater::waitForFirstCheck(double timeout, Progress progress) {
    if (!base_) return CheckOutcome::off();
    std::optional<ProgressReport> current;
    {
        std::lock_guard guard(lock);
        if (deferredStart_) return CheckOutcome::off();
        progressHandler_ = progress;
        current = lastProgress_;
    }
    // A caller that joins part way sees the step already under way instead of nothing until the
    // next report.
    if (current && progress) progress(current->step, current->from, current->to);
    const bool done = firstCheck_.waitFor(waitFor(timeout));
    std::optional<CheckOutcome> outcome;
    {
        std::lock_guard guard(lock);
        progressHandler_ = nullptr;
        outcome = firstOutcome_;
    }
    if (!done || !outcome) return CheckOutcome::timedOut();
    // Nothing newer was found, but a candidate staged by this process may still wait, and the
    // caller needs its build number.
    if (outcome->kind == CheckOutcome::Kind::current) {
        std::lock_guard guard(lock);
        if (staged) return CheckOutcome::staged(*staged);
    }
    return *outcome;
}

LauncherUpdater::CheckOutcome LauncherUpdater::checkNow(double timeout, Progress progress) {
    if (!base_ || LauncherTrial::socket() >= 0) return CheckOutcome::off();
    {
        std::lock_guard guard(lock);
        progressHandler_ = progress;
    }
    // Shared with the check, which may outlive this wait.
    struct Box {
        std::mutex lock;
        std::condition_variable done;
        std::optional<CheckOutcome> outcome;
    };
    auto box = std::make_shared<Box>();
    // Queued behind any check already running, so the timeout also covers the wait for that one.
    queue_.async([this, box] {
        const CheckOutcome outcome = check();
        {
            std::lock_guard guard(lock);
            lastProgress_.reset();
        }
        {
            std::lock_guard guard(box->lock);
            box->outcome = outcome;
        }
        box->done.notify_all();
    });
    std::optional<CheckOutcome> outcome;
    {
        std::unique_lock guard(box->lock);
        // The predicate covers an outcome that arrived before the wait began as well as spurious
        // wake-ups.
        box->done.wait_until(guard, std::chrono::steady_clock::now() + waitFor(timeout),
                             [&] { return box->outcome.has_value(); });
        outcome = box->outcome;
    }
    {
        std::lock_guard guard(lock);
        progressHandler_ = nullptr;
    }
    return outcome.value_or(CheckOutcome::timedOut());
}

int64_t LauncherUpdater::buildNumber(std::optional<std::string_view> text) {
    if (!text) return 0;
    std::string_view digits = trimSpacesTabs(*text);
    // from_chars takes a "-" but no "+".
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
        // Without this, "+-5" would be read as -5.
        if (digits.starts_with('-')) return 0;
    }
    int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text must be used up: " +42 " gives 42, but "1.2" stops at the point and gives 0,
    // as do "+" alone and an overflow.
    if (error != std::errc() || end != digits.data() + digits.size()) return 0;
    return value;
}

void LauncherUpdater::sendToTrialLocked(std::string_view line) {
    // The newline ends the message, so `line` must not contain one.
    SocketWriter::sendLater(trialSocket, std::string(line) + "\n");
}

// A result of 0 also keeps the default channel off.
int64_t LauncherUpdater::ownVersion() { return buildNumber(Bundle::main().info().text("CFBundleVersion")); }

int64_t LauncherUpdater::bundleVersion(const std::filesystem::path& bundle) {
    return buildNumber(InfoList::read(bundle / "Contents" / "Info.json").text("CFBundleVersion"));
}

const std::string& LauncherUpdater::defaultRequirement() {
    // Never freed, so the reference stays valid while other threads or destructors still run at
    // exit.
    static const std::string& rule = *new std::string("identifier \"com.kestro.launcher\"");
    return rule;
}

const EnvMap& LauncherUpdater::toolEnv() {
    static const EnvMap& env = *new EnvMap{{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};
    return env;
}

std::optional<int64_t> LauncherUpdater::releaseVersion(std::string_view text) {
    const std::string_view digits = trimWhitespace(text);
    // Ten digits at most fit easily in 64 bits, so the loop can't overflow. The leading zero test
    // refuses "0" as well as "007".
    if (digits.empty() || digits.size() > 10 || digits.front() == '0') return std::nullopt;
    int64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // 2147483647 is the highest build accepted.
    if (value >= 2147483648LL) return std::nullopt;
    return value;
}

std::string LauncherUpdater::describe(int status) {
    // The low seven bits hold the signal and the next byte the exit code: 9 reads as signal 9, 256
    // as "exited 1". Bit 0x80, the core dump flag, is masked out, so 139 is signal 11.
    if ((status & 0x7f) != 0) return "was stopped by signal " + std::to_string(status & 0x7f);
    return "exited " + std::to_string((status >> 8) & 0xff);
}

}  // namespace kestro
