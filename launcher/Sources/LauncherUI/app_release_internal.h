#pragma once

// Inside the app_release module: shared between its two files and its tests.

#include "LauncherUI/app_release.h"
#include "LauncherUI/mini_json.h"
#include "LauncherUI/pq/kestro_pq.h"

#include <array>
#include <atomic>
#include <memory>
#include <vector>

// ---- release checks ----

struct KarPin {
    std::string key_id;
    std::array<uint8_t, KPQ_RELEASE_PUBLIC_BYTES> key{};
};

// 0 with the entries of the pins text, -1 (and no entries) when it is malformed.
int kar_pins_parse(KarText pins, std::vector<KarPin>& out);

// 1-95 of [0-9A-Za-z._-].
int kar_key_id_ok(KarText text);

// Writes the formatted reason into `why`, cut to KAR_REASON_BYTES - 1 bytes.
void kar_why(std::string& why, const char* format, ...) __attribute__((format(printf, 2, 3)));

// base64url without padding; none for text that is not exactly that.
std::optional<std::vector<uint8_t>> kar_unbase64url(std::string_view text);

// 1 when no key of the object repeats; a value that is not an object passes.
int kar_unique_keys(const MjValue* value);

// 1 when both are absent or null, or both are strings with the same bytes.
int kar_same_optional(const MjValue* a, const MjValue* b);

// 1 with the object's issuedAt in `ms` when it is an integral number of 0 to 2^53 - 1.
int kar_integer_ms(const MjValue* object, int64_t& ms);

// Opens an envelope: the parsed statement it signs, with the signed facts in
// `out`; none with a reason (and `out` cleared).
std::unique_ptr<MjValue> kar_open(const MjValue* envelope, KarText pins, std::string_view context,
                                  std::string_view kind, KarText ns, KarStatement& out, std::string& why);

// 1 when the manifest's engine entry `m` is the signed `s` (filling the engine
// fields of `out`), else 0 with a reason.
int kar_check_engine(const MjValue* m, const MjValue* s, std::string_view platform, KarStatement& out,
                     std::string& why);

// ---- anti-rollback record ----

inline constexpr std::string_view KAR_STATE_FILE = "app-release-state";
inline constexpr std::string_view KAR_FLOORS_FILE = "app-release-floors";
inline constexpr std::string_view KAR_FLOCK_FILE = "app-release-state.flock";
inline constexpr std::string_view KAR_LOCK_DIR = "app-release-state.lock";
inline constexpr std::string_view KAR_STATE_FIRST_LINE = "kestro-app-release-state 1";
inline constexpr std::string_view KAR_FLOORS_FIRST_LINE = "kestro-app-release-floors 1";
inline constexpr int KAR_RECORD_LOCK_WAIT_MS = 10000;
inline constexpr int KAR_LOCK_STEP_MS = 50;
inline constexpr int KAR_STALE_LOCK_SECONDS = 60;
inline constexpr size_t KAR_MAX_RECORD_BYTES = 1048576;

struct KarEntry {
    std::string ns;
    std::string branch;
    std::string key_id;
    int64_t generation = 0;

    bool operator==(const KarEntry&) const = default;
};
using KarList = std::vector<KarEntry>;

struct KarLock {
    int fd = -1;
    bool made_dir = false;
};

// 0 with both files combined (the higher generation per key), -1 when a file
// can't be read, -2 when one is malformed. With `heal`, floors that do not
// cover the state are raised when the file lock is free.
int kar_state_load_all(std::string_view dir, KarList& out, bool heal);
int kar_state_load_file(std::string_view dir, std::string_view name, std::string_view first_line, KarList& out);
const KarEntry* kar_state_find(const KarList& list, std::string_view ns, std::string_view branch);
bool kar_state_put(KarList& list, const KarEntry& entry);
int kar_state_covers(const KarList& a, const KarList& b);
bool kar_state_merge(KarList& a, const KarList& b);
std::string kar_state_text(const KarList& list, std::string_view first_line);
int kar_floors_raise(std::string_view dir, KarList& list, std::string_view ns, std::string_view branch,
                     int64_t generation, std::string& why);
int kar_floors_write(std::string_view dir, const KarList& list);
int kar_state_record(std::string_view dir, KarList& list, std::string_view ns, std::string_view branch,
                     int64_t generation, std::string& why);

// Takes the file lock, then (with `take_dir`) the lock directory, trying for up to `wait_ms`.
// Holding the file lock, it removes what dead writers left: every temporary file and a lock
// directory where the file lock reaches every writer, else only those over 60 seconds old.
int kar_lock(std::string_view dir, KarLock& lock, int wait_ms, bool take_dir);
void kar_unlock(std::string_view dir, KarLock& lock);
// Sleeps one step of at most 50 ms towards the monotonic deadline; whether time remains.
bool kar_wait_until(int64_t deadline_ms);
std::string kar_path(std::string_view dir, std::string_view name);
std::optional<std::string> kar_write_temp(std::string_view dir, std::string_view name, std::string_view text);
int kar_commit_temp(std::string_view dir, std::string_view name, const std::string& temp);
int kar_sync_fd(int fd);

// Test seams: how long recording waits for the locks (10000 ms unless a test
// shortens it), and a hook called at the named steps of a recording.
extern std::atomic<int> kar_record_lock_wait_ms;
extern void (*kar_step_hook)(const char* step);
// Whether every writer of the record directory meets the same flock: yes on a local file
// system; not on a network share, where a flock may hold on one machine only.
extern bool (*kar_flock_reaches_all)(std::string_view dir);
