#pragma once

#include "Platform/serial_queue.h"
#include "Platform/spawn_plan.h"
#include "Platform/wait_group.h"
#include "base/errors.h"
#include "foundation/options.h"
#include "foundation/paths.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace kestro {

namespace CodeCheck {
struct Examined;
}

// The launcher's self-updater, one per process, owned by the launcher object:
// it checks the signed update feed on a schedule, and downloads, verifies and
// stages a newer launcher beside the installed one.
class LauncherUpdater {
public:
    // The one answer of an update check.
    struct CheckOutcome {
        enum class Kind {
            staged,    // a verified candidate of `version` waits beside the installed bundle
            failed,    // the check failed or was refused, for `reason`
            off,       // no check applies here
            current,   // nothing newer than what runs, is installed or staged
            timedOut,  // the caller's wait ended before the check did
        };
        Kind kind = Kind::off;
        int64_t version = 0;
        std::string reason;

        static CheckOutcome staged(int64_t version) { return {Kind::staged, version, {}}; }
        static CheckOutcome failed(std::string reason) { return {Kind::failed, 0, std::move(reason)}; }
        static CheckOutcome off() { return {Kind::off, 0, {}}; }
        static CheckOutcome current() { return {Kind::current, 0, {}}; }
        static CheckOutcome timedOut() { return {Kind::timedOut, 0, {}}; }
        bool operator==(const CheckOutcome&) const = default;
    };

    // A staging that must not be tried again in this run.
    class StageRefused : public Error {
    public:
        using Error::Error;
    };

    // A progress report: the step's text, the fraction done when it begins and the one it leads to.
    using Progress = std::function<void(const std::string& step, double from, double to)>;

    // What the updater takes from the running process; tests give their own.
    struct Context {
        std::filesystem::path runningBundle;  // the running launcher's bundle (or its executable's folder)
        int64_t ownVersion = 0;
        std::string releasePublicKey;  // base64 of the pinned release key; empty: none pinned
        std::string releasesURL;       // the deployment's releases base
        EnvLookup env = processEnv;
        static Context ofProcess();
    };

    // Tests replace the update check with their own; it reports progress through the given callback.
    using Checker = std::function<CheckOutcome(const Progress& report)>;

    LauncherUpdater(LauncherPaths paths, bool selfTest, Context context = Context::ofProcess(), Checker checker = {});
    LauncherUpdater(const LauncherUpdater&) = delete;
    LauncherUpdater& operator=(const LauncherUpdater&) = delete;

    // Set once by the launcher object before the updater starts: called once a
    // newer launcher runs on trial, so that this one's window steps back.
    std::function<void()> standBy;
    // Set once by start-up before the updater starts, called on the
    // launcher's thread: before this launcher hands Kestro to another one
    // (and once a launcher on trial has it), so that later starts reach that
    // one; it returns once the links it took are queued. Then, when the
    // hand-over failed after all, the other to take them again.
    std::function<void()> stopTakingLinks;
    std::function<void()> takeLinksAgain;

    const LauncherPaths& paths() const { return paths_; }
    bool selfTest() const { return selfTest_; }

    // The update channel without a trailing "/"; none: updates are off in this
    // process (also when no release key is pinned: nothing could be verified).
    const std::optional<std::string>& base() const { return base_; }
    double checkInterval() const { return checkInterval_; }
    // The rule every candidate's bundle must satisfy.
    const std::string& requirement() const { return requirement_; }
    // The installed bundle that updates replace.
    const std::filesystem::path& installed() const { return installed_; }
    // This launcher cannot update itself, or a staging was refused: no more scheduled checks.
    bool stopped() const { return stopped_.load(); }

    // Arranges the scheduled checks: the first after KESTRO_LAUNCHER_UPDATE_DELAY_SECONDS, then one per period.
    void start();

    // Whether the first scheduled check is yet to end, so that a wait for it waits.
    bool firstCheckPending();

    // Blocks until the first scheduled check has an outcome or `timeout`
    // seconds have passed, passing its progress to `progress` meanwhile.
    CheckOutcome waitForFirstCheck(double timeout, Progress progress);

    // Runs one extra check and waits for it at most `timeout` seconds; a check
    // still running then goes on and its outcome is dropped.
    CheckOutcome checkNow(double timeout, Progress progress);

    // What waits now: a staged candidate newer than both the running and the
    // installed launcher, or an installed launcher newer than the running one.
    // May remove a candidate that must not run. Takes `lock` itself.
    struct Pending {
        int64_t version = 0;
        bool candidate = false;
        bool operator==(const Pending&) const = default;
    };
    std::optional<Pending> pending();

    // The candidate: ".<installed name without extension>-candidate.app" beside the installed bundle.
    std::filesystem::path candidateBundle() const;
    // <root>/launcher-candidate-hybrid and <root>/launcher-release-hybrid.
    std::filesystem::path candidateMarker() const { return paths_.root / "launcher-candidate-hybrid"; }
    std::filesystem::path ratchetFile() const { return paths_.root / "launcher-release-hybrid"; }
    std::filesystem::path workspace() const { return paths_.root / "launcher-update"; }

    // With `lock` held. Whether the candidate on disk may be trusted: only
    // when the marker names its build number and code identity (every
    // candidate staged here has one), or when there is none.
    bool candidateVouchedLocked();
    // With `lock` held. Whether the marker vouches for the candidate as a pass
    // over it found it (`identity`, none when the pass failed) and names `version`.
    bool markerVouchesLocked(const std::optional<std::string>& identity, int64_t version);
    // One pass over the candidate as it is now; none when it can't be read or has no executable.
    std::optional<CodeCheck::Examined> examineCandidate() const;
    // With `lock` held. Whether the marker vouches for that pass as build
    // `version`, and the candidate still is of that build.
    bool passVouchedLocked(const std::optional<CodeCheck::Examined>& pass, int64_t version);
    // With `lock` held. As vouched; an untrusted candidate is removed with its marker and logged.
    bool candidateTrustedLocked();

    // Once one release carried a valid post-quantum signature here, every later one must.
    bool releaseRatcheted() const;

    // The application this launcher started reported ready: a launcher on
    // trial tells the launcher that started it, and takes the installed
    // launcher's place once that one is gone. Does nothing otherwise.
    void confirmTrial();
    // A launcher on trial whose starter is gone swaps itself into the
    // installed launcher's place. Run by confirmTrial's promotion only.
    void promoteTrial();
    // Kestro started well: leftovers of updates that stopped part way
    // (".<Name>-update-*.app" beside the installed bundle) are removed on the
    // updater's queue. Returns at once.
    void startedSuccessfully();

    // Starts the staged candidate of `version` on trial, handing it the
    // instance lock, the waiting links and the hold picture, and waits until
    // it has Kestro ready (true: this launcher ends now) or has failed (false:
    // it is stopped with everything it started, and refused here).
    bool trial(int64_t version, const std::optional<nlohmann::json>& hold, bool showWindow);
    // Records the build as refused here and removes its candidate. Takes `lock` itself.
    void refuse(int64_t version);
    // How long what a failed candidate left running has between SIGTERM and
    // SIGKILL. Tests shorten it.
    std::chrono::milliseconds leftoverGrace = std::chrono::seconds(8);

    // Hands the start to the newer launcher that waits (`to` is the build the
    // caller expects): a staged candidate goes on trial; the installed bundle
    // is started detached with "--start" (and "--show" with the window), the
    // hold picture, the waiting links and the hand-over's environment, after
    // the instance lock was let go. True: another launcher has the lock and
    // Kestro now, and this process is to end. False: nothing was handed over
    // (the lock, the links and the hold file are as they were).
    bool handOver(int64_t to, const std::optional<nlohmann::json>& hold, bool showWindow);
    // The launcher's own variables a launcher handed the start is given.
    static const std::vector<std::string>& handoverEnvironment();
    // What of an environment a launcher handed the start gets: those
    // variables and the desktop session's own (home, user, shell, path,
    // locale, time zone, display, XDG folders, session bus), nothing else.
    static EnvMap handoverEnv(const EnvMap& from);

    // Guards the members below and the updater's own guarded state.
    std::mutex lock;
    std::optional<int64_t> staged;        // build this process staged; cleared when that candidate goes
    int trialSocket = -1;                 // this launcher's end of a running trial's socket
    bool trialClaimed = false;            // a trial start is under way
    std::vector<std::string> forwardedLinks;  // links passed to the launcher on trial
    // Under lock, with a trial socket: passes one line on to the launcher on
    // trial, without waiting for it.
    void sendToTrialLocked(std::string_view line);

    // The running launcher's build number: CFBundleVersion of the main bundle's
    // information list; 0 when missing or not a whole number.
    static int64_t ownVersion();

    // A build number as information lists write it: spaces and tabs around a
    // whole decimal number with an optional sign. Line breaks, fractions,
    // letters, an empty text or overflow give 0.
    static int64_t buildNumber(std::optional<std::string_view> text);

    // The build number in <bundle>/Contents/Info.json; 0 when unreadable.
    static int64_t bundleVersion(const std::filesystem::path& bundle);

    // The shipped code rule: the launcher's bundle identifier.
    static const std::string& defaultRequirement();

    // The complete environment of every program the updater runs.
    static const EnvMap& toolEnv();

    // The build number of the feed's VERSION text: 1 to 10 digits, no leading
    // zero, below 2^31, white space around allowed; none otherwise.
    static std::optional<int64_t> releaseVersion(std::string_view text);

    // The digest SHA256SUMS gives for the archive. Throws LauncherError.
    static std::string expectedSHA(std::string_view sums);

    // "was stopped by signal N" or "exited N" for a wait status.
    static std::string describe(int status);

    // The bundle's code identity: 64 lower-case hex digits; none when it can't be read.
    static std::optional<std::string> codeIdentity(const std::filesystem::path& bundle);

    // The archive the feed holds for this platform.
    static const std::string& archiveName();

    // Registers the bundle as the desktop's handler of kestro:// links
    // (link_registration.cpp). A failure is logged.
    static void registerLinks(const std::filesystem::path& bundle);

    // The delay before the next scheduled check after one that ended so.
    static double nextCheckDelay(const CheckOutcome& outcome, double checkInterval);

    // The most a launcher may answer to --version (both streams together).
    static constexpr size_t versionAnswerLimit = 4096;

    // Verifies an unpacked bundle: the code check, then its --version, run
    // from the executable as that check read it. Answers the bundle's code
    // identity, taken in the same pass. Throws LauncherError.
    std::string verify(const std::filesystem::path& bundle, int64_t version);
    // Moves a verified bundle beside the installed one as the candidate, under
    // `lock`; the candidate must still have the identity that verify answered,
    // and its files are on stable storage before anything vouches for it.
    // Throws LauncherError, or StageRefused.
    void stage(const std::filesystem::path& bundle, int64_t version, const std::string& identity);

    // Tests only, never set in a launcher: called at the named steps where a
    // pass over a bundle's code was checked and what it read is about to run
    // ("verify --version", "trial --version", "trial start", "promote swap"),
    // and where a failed candidate's leftovers are about to be ended ("trial leftovers").
    static inline void (*stepHook)(std::string_view step) = nullptr;

private:
    // <bundle>/Contents/MacOS/KestroLauncher.
    static std::filesystem::path executableOf(const std::filesystem::path& bundle);
    // "--start", "--show" with the window, and "--hold-window <file>" once the
    // hold picture is written to <root>/launcher-handover-hold.json.
    std::vector<std::string> startArguments(const std::optional<nlohmann::json>& hold, bool showWindow);

    struct ProgressReport {
        std::string step;
        double from = 0;
        double to = 0;
    };

    void schedule(double after);
    void scheduledCheck();
    void report(const std::string& step, double from, double to);
    CheckOutcome check();
    CheckOutcome runCheck();

    int64_t fetchVersion(const std::string& base);
    void checkReleaseSignature(const std::string& base, int64_t version, const std::string& sums, bool enforcing);
    std::string fetchText(const std::string& url, size_t limit);
    std::pair<long, std::string> fetchRaw(const std::string& url, size_t limit);

    const LauncherPaths paths_;
    const bool selfTest_;
    const Context context_;
    const Checker checker_;
    std::filesystem::path installed_;
    std::optional<std::string> base_;
    bool noKey_ = false;  // a channel was named, but no release key is pinned to check it with
    double checkInterval_ = 21600;
    std::string requirement_;

    WaitGroup firstCheck_;
    // Guarded by `lock`.
    std::optional<CheckOutcome> firstOutcome_;
    Progress progressHandler_;
    std::optional<ProgressReport> lastProgress_;
    bool deferredStart_ = false;

    std::atomic<bool> stopped_{false};  // written only on the queue
    bool stagingHybrid_ = false;        // the queue's only

    // Last, so that its thread ends before anything it uses goes.
    SerialQueue queue_{"launcher-update"};
};

}  // namespace kestro
