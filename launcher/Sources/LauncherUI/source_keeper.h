#pragma once

// The source keeper moves, settles, signs and returns the application's git
// checkout. It never touches git, files, keys, clocks or the log itself: every
// sk_ operation takes the host table SkHost first and reaches the world only
// through its slots. It keeps no state between calls and takes no locks; one
// table is used by one thread, and no two operations run on one checkout at
// the same time.
//
// Results: 0 success and -1 failure for actions, 1 or 0 for checks, none for a
// text that could not be had. A failure leaves its text in the host (the
// `fail` slot, read back through `error`); a success does not clear it.
// Exhausted memory ends the process.
//
// This header: the host table and its records, then the routines every part
// of the module shares (source_keeper_host.cpp). The operations built on them
// follow in their own sections, one per source file.

#include "LauncherUI/pq/kestro_pq.h"

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// ---------------------------------------------------------------------------
// The host table

// The host flavour. The module knows three; this launcher is kind 2 (POSIX
// paths, git runs of at most 200 paths), and the operations refuse the others.
enum SkHostKind : int32_t { SK_HOST_KIND_0 = 0, SK_HOST_KIND_1 = 1, SK_HOST_KIND_2 = 2 };

// One git run made for the module.
struct SkRun {
    int32_t code = 0;  // git's exit status
    std::string out;   // standard output, every byte (NUL bytes included)
    std::string err;   // standard error as text
};

// A git argument list (without the program name), or an environment list of
// NAME=value entries.
using SkArgs = std::vector<std::string>;

// The module's growable list of strings.
using SkList = std::vector<std::string>;

// What is at a path, as the `item` slot tells it.
struct SkItem {
    int kind = 0;            // 0 nothing, 1 regular file, 2 folder, 3 symbolic link, 4 anything else
    double modified_ms = 0;  // its last modification, in milliseconds since 1970
};

// Filled by the caller. Slots marked optional may stay empty; the module calls
// every other one without a check. No exception may leave a slot.
struct SkHost {
    void* ctx = nullptr;               // the host's own; never read by the module
    SkHostKind kind = SK_HOST_KIND_2;
    std::string app;                   // absolute path of the checkout's working tree
    char sep = '/';                    // path separator for joining
    long pid = 0;                      // process id, for temporary names

    // Runs git in `app` with these arguments and extra environment entries
    // (an entry without "=" is ignored; a later one wins). 0 when git ran,
    // whatever its exit status (run filled); non-zero when it could not run,
    // with the reason in `error`.
    std::function<int(SkHost* host, const SkArgs& argv, const SkArgs& env, SkRun& run)> git;
    // Optional: runs git as `git` does, with `input` on its standard input
    // (for --stdin); when empty, lists go on the command line in batches.
    std::function<int(SkHost* host, const SkArgs& argv, std::string_view input, SkRun& run)> git_input;
    // The classical note text for a tree; none with an `error` text.
    std::function<std::optional<std::string>(SkHost* host, std::string_view tree)> sign;
    // 1 when the classical note is this install's valid signature over the tree, else 0.
    std::function<int(SkHost* host, std::string_view tree, std::string_view note)> verify;
    // Writes one log line.
    std::function<void(SkHost* host, std::string_view text)> log;
    // A step text with the done and target fractions (0 to 1).
    std::function<void(SkHost* host, std::string_view text, double done, double target)> progress;
    // Records the failure text of the operation in progress; a later one replaces it.
    std::function<void(SkHost* host, std::string_view text)> fail;
    // The last failure text.
    std::function<std::string(SkHost* host)> error;
    // The whole file; none when absent or unreadable (no `error` text).
    std::function<std::optional<std::string>(SkHost* host, std::string_view path)> read_file;
    // Replaces the file whole, atomically: 0, or -1 with an `error` text.
    std::function<int(SkHost* host, std::string_view path, std::string_view bytes)> write_file;
    // 0 removed (a folder with its contents), 1 nothing was there, -1 failed with an `error` text.
    std::function<int(SkHost* host, std::string_view path)> remove_file;
    // Removes an empty folder: 0; -1 when it is not empty, not a folder or can't be removed (no `error` text).
    std::function<int(SkHost* host, std::string_view path)> remove_dir;
    // 0 nothing there, 1 a regular file, 2 anything else (a symbolic link itself included).
    std::function<int(SkHost* host, std::string_view path)> file_kind;
    // Copies a file to a path where nothing is: 0, or -1 with an `error` text.
    std::function<int(SkHost* host, std::string_view from, std::string_view to)> copy_file;
    // The current time in milliseconds since 1970.
    std::function<double(SkHost* host)> now_ms;
    // Optional: the git common folder; none (or an empty slot) makes the module ask git.
    std::function<std::optional<std::string>(SkHost* host)> common_dir;
    std::string published_ref;  // the ref that holds the published history
    // Fetches the published version: its commit id, or none with an `error` text.
    std::function<std::optional<std::string>(SkHost* host)> fetch_published;
    // Optional: non-zero when the host resolved the ref itself (commit in out, or none).
    std::function<int(SkHost* host, std::string_view ref, std::optional<std::string>& out)> ref_fast;
    // Told the commit a return to the last working version went back from.
    std::function<void(SkHost* host, std::string_view commit)> note_returned_from;
    // Told that the prepared packages no longer match the checkout.
    std::function<void(SkHost* host)> forget_deps;
    // The current time as ISO 8601 text.
    std::function<std::string(SkHost* host)> iso_now;
    std::optional<std::string> root;  // the launcher's root folder
    // 1 when a last working version is recorded.
    std::function<int(SkHost* host)> has_known_good;
    // Returns to the last working version by the host's own route: 0 went back,
    // 1 declined, -1 failed with an `error` text.
    std::function<int(SkHost* host, int withOwnChanges)> go_back;
    // Optional: progress of a restore; when empty, `progress` is used.
    std::function<void(SkHost* host, std::string_view text, double done, double target)> restoring;
    // Optional: appends to a file (0 or -1); when empty, the module reads, appends and writes it whole.
    std::function<int(SkHost* host, std::string_view path, std::string_view bytes)> append_file;
    // The four key slots count only together (all set or the host has no hybrid key).
    // 0 without a key; 1 with the P-256 key (public point written, X9.63
    // uncompressed); 2 with the ML-DSA-44 seed too (both written).
    std::function<int(SkHost* host, std::span<uint8_t, KPQ_P256_PUBLIC_BYTES> p256Public,
                      std::span<uint8_t, KPQ_SEED_BYTES> seed)>
        tree_key;
    // 1 with r ‖ s of an ECDSA P-256 signature over the message's SHA-256, else 0.
    std::function<int(SkHost* host, std::span<const uint8_t> message,
                      std::span<uint8_t, KPQ_P256_SIGNATURE_BYTES> signature)>
        p256_sign;
    // 1 when r ‖ s is this install's P-256 signature over the message, else 0.
    std::function<int(SkHost* host, std::span<const uint8_t> message,
                      std::span<const uint8_t, KPQ_P256_SIGNATURE_BYTES> signature)>
        p256_verify;
    // 1 with the buffer filled from a cryptographically secure source, else 0.
    std::function<int(SkHost* host, std::span<uint8_t> buffer)> random;
    // Optional veto: 0 lets the published version be taken; non-zero refuses it, reason in `error`.
    std::function<int(SkHost* host, std::string_view commit)> take_published;
    // Optional: 1 when the checkout may go back to this commit.
    std::function<int(SkHost* host, std::string_view commit)> known_good_allowed;
    // What is at the path; a symbolic link there is not followed.
    std::function<SkItem(SkHost* host, std::string_view path)> item;
    // Removes one file or symbolic link, never a folder: 0 removed, 1 nothing
    // was there, -1 failed with an `error` text.
    std::function<int(SkHost* host, std::string_view path)> unlink_file;
    // Optional, with `process_running`: the names in a folder; none when it can't be read.
    std::function<std::optional<SkList>(SkHost* host, std::string_view folder)> list_dir;
    // Optional, with `list_dir`: 0 when no process with this id runs; 1 when one does or it can't tell.
    std::function<int(SkHost* host, long pid)> process_running;
};

// ---------------------------------------------------------------------------
// Fixed texts

// Author and committer of every commit and note the module writes; healing
// finds the commits of a return by this address, so it never changes. The
// launcher's own git identity is the same.
inline constexpr std::string_view SK_IDENTITY_EMAIL = "launcher@kestro.invalid";
inline const SkArgs SK_IDENTITY_ENV{
    "GIT_AUTHOR_NAME=Kestro",
    "GIT_AUTHOR_EMAIL=" + std::string(SK_IDENTITY_EMAIL),
    "GIT_COMMITTER_NAME=Kestro",
    "GIT_COMMITTER_EMAIL=" + std::string(SK_IDENTITY_EMAIL),
};

// Restoring paths names them literally.
inline const SkArgs SK_ENV_LITERAL_PATHSPECS{"GIT_LITERAL_PATHSPECS=1"};

// The published history, as the launcher's host names it.
inline constexpr std::string_view SK_PUBLISHED_REF = "refs/remotes/kestro-upstream/main";

// The module's fixed git argument lists.
inline const SkArgs SK_GIT_HEAD{"rev-parse", "HEAD"};
inline const SkArgs SK_GIT_HEAD_TREE{"rev-parse", "HEAD^{tree}"};
inline const SkArgs SK_GIT_KNOWN_GOOD_COMMIT{"rev-parse", "refs/kestro/known-good^{commit}"};
inline const SkArgs SK_GIT_KNOWN_GOOD_TREE{"rev-parse", "refs/kestro/known-good^{tree}"};
inline const SkArgs SK_GIT_COMMON_DIR_ABSOLUTE{"rev-parse", "--path-format=absolute", "--git-common-dir"};
inline const SkArgs SK_GIT_COMMON_DIR{"rev-parse", "--git-common-dir"};
inline const SkArgs SK_GIT_ABSOLUTE_GIT_DIR{"rev-parse", "--absolute-git-dir"};
inline const SkArgs SK_GIT_HEAD_REF{"symbolic-ref", "-q", "HEAD"};
inline const SkArgs SK_GIT_INDEX_PATH{"rev-parse", "--git-path", "index"};
inline const SkArgs SK_GIT_UPDATE_INDEX{"update-index", "--add", "--remove", "--replace"};
inline const SkArgs SK_GIT_LS_FILES_STAGE{"ls-files", "-s", "-z"};
inline const SkArgs SK_GIT_DIFF_NAMES{"diff", "--name-only", "-z", "--no-renames"};
inline const SkArgs SK_GIT_STATUS{"status", "--porcelain=v1", "--untracked-files=all"};
inline const SkArgs SK_GIT_STATUS_NORMAL{"status", "--porcelain=v1", "--untracked-files=normal"};
inline const SkArgs SK_GIT_NOTES_SIGNED{"notes", "--ref", "kestro-signed", "list"};
inline const SkArgs SK_GIT_NOTES_HYBRID{"notes", "--ref", "kestro-signed-hybrid", "list"};
inline const SkArgs SK_GIT_RETURN_LOG{"log", "--first-parent", "-n", "300", "--format=%H %P%x09%ce%x09%s", "HEAD"};

// ---------------------------------------------------------------------------
// Shared routines (source_keeper_host.cpp)

// 0 when the module can work with the host's kind (2); else -1 with a failure
// text. Every operation asks this first.
int sk_host_check(SkHost* host) noexcept;

// Clears the run and calls `git`: 0 when git ran; -1 (run cleared) when it could not.
int sk_git_raw(SkHost* host, const SkArgs& argv, const SkArgs& env, SkRun& run) noexcept;
// Standard output trimmed at both ends; none when git could not run (the
// host's text stands) or exited non-zero (sk_git_failed, named by argv[0]).
std::optional<std::string> sk_git(SkHost* host, const SkArgs& argv, const SkArgs& env = {}) noexcept;
// Clears a run record.
void sk_run_free(SkRun& run) noexcept;
// Fails with "git <name> failed: <error output trimmed>", or "… exit <status>" without any.
void sk_git_failed(SkHost* host, std::string_view name, const SkRun& run) noexcept;
// Appends every NUL-terminated piece of git's output to the list: 0; -1 when
// git could not run or exited non-zero ("git <argv[0]> failed: <error output>").
int sk_git_nul_list(SkHost* host, const SkArgs& argv, const SkArgs& env, SkList& out) noexcept;
// Runs git with the base arguments, "--" and the paths, in batches of at most
// 200 paths: 0 when all ran (or there are none); -1 at the first that fails.
int sk_git_paths(SkHost* host, const SkArgs& base, const SkList& paths, const SkArgs& env) noexcept;
// The checkout's uncommitted changes as non-empty status lines: their count,
// or -1 (out cleared) when git fails.
long sk_changed_files(SkHost* host, SkList& out) noexcept;
// Fails with "The checkout has uncommitted changes: <the first five lines>.".
void sk_fail_uncommitted(SkHost* host, const SkList& changes) noexcept;

// printf-style formatting; a format that fails ends the process.
std::string sk_fmt(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));
std::string sk_vfmt(const char* format, va_list values) noexcept __attribute__((format(printf, 1, 0)));
// Formats a log line / a failure text and hands it to the host.
void sk_logf(SkHost* host, const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));
void sk_failf(SkHost* host, const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));

// The path joined to the checkout; an absolute path as it is.
std::string sk_here(SkHost* host, std::string_view path) noexcept;
// The folder and the name joined with the host's separator.
std::string sk_joined(SkHost* host, std::string_view folder, std::string_view name) noexcept;
// The text without TAB, LF, CR and space at both ends.
std::string sk_trimmed(std::string_view text) noexcept;
// The next token: delimiters skipped, the cursor moved past the delimiter that
// ends it (to the empty end at the end of the text); none when nothing is left.
std::optional<std::string_view> sk_token(std::string_view& cursor, char delimiter) noexcept;
// 1 when the text is exactly 40 or 64 of 0-9 and a-f, else 0.
int sk_object_name(std::string_view text) noexcept;

// Appends a copy (the list starts at 16 entries and doubles when full).
void sl_add(SkList& list, std::string_view text) noexcept;
// 1 when a list sorted byte-wise (sk_str_cmp) holds the text, else 0.
int sl_sorted_has(const SkList& list, std::string_view text) noexcept;
// Appends every non-empty line of the text (cut at LF; a last line without one counts).
void sk_split_lines(std::string_view text, SkList& list) noexcept;
// Byte-wise order of two texts: negative, 0 or positive.
int sk_str_cmp(std::string_view a, std::string_view b) noexcept;

// ---------------------------------------------------------------------------
// Tree signatures and the hybrid ratchet (source_keeper_sign.cpp)
//
// Each accepted commit carries this install's signatures over its tree in two
// notes: the classical one (refs/notes/kestro-signed: base64 of a DER P-256
// signature) and the hybrid one (refs/notes/kestro-signed-hybrid: base64 of
// r ‖ s with a low s, then an ML-DSA-44 signature, over the framed tree
// bytes). The record file tree-signing-hybrid in the git common folder names
// the checkout's hybrid public key; once it exists only a hybrid note that
// verifies against it counts.

inline constexpr std::string_view SK_NOTES_SIGNED = "kestro-signed";
inline constexpr std::string_view SK_NOTES_HYBRID = "kestro-signed-hybrid";
inline constexpr std::string_view SK_TREE_RECORD_FILE = "tree-signing-hybrid";

// The P-256 point (X9.63 uncompressed) followed by the ML-DSA-44 public key.
using SkTreeRecord = std::array<uint8_t, KPQ_TREE_PUBLIC_BYTES>;

// Signs HEAD's tree (both notes) when HEAD is the expected commit (none:
// any; an empty one is no commit and refused) and the checkout is clean:
// HEAD's commit id, or none with a failure text.
std::optional<std::string> sk_sign_head(SkHost* host, std::optional<std::string_view> expected = std::nullopt) noexcept;
// Makes sure the commit a revision names is signed, ahead of a move onto it:
// its commit id, or none with a failure text.
std::optional<std::string> sk_sign_commit(SkHost* host, std::string_view revision) noexcept;
// 1 when the commit counts as signed for this tree, 0 when not; -1 only when
// the host can't be used.
int sk_commit_signed(SkHost* host, std::string_view commit, std::string_view tree) noexcept;
// sk_commit_signed of the commit and its tree; 0 when the tree can't be read.
int sk_commit_is_signed(SkHost* host, std::string_view commit) noexcept;
// The newest of the first `limit` commits reachable from the commit `head`
// (head first, in git's order) that has a classical note and counts as
// signed for its own tree; none when none does or git fails. The notes of
// all of them are read in a fixed number of git runs.
std::optional<std::string> sk_newest_signed(SkHost* host, std::string_view head, long limit) noexcept;
// 1 when the record is valid already or has just been written, after every
// classically signed commit got its hybrid note; else 0.
int sk_tree_ratchet(SkHost* host) noexcept;
// 1 when a record file is there, readable or not; else 0.
int sk_tree_ratcheted(SkHost* host) noexcept;
// Base64 of this install's tree public record; none without a hybrid key.
std::optional<std::string> sk_tree_public_key(SkHost* host) noexcept;

// The steps below are the module's own; they are declared here for its tests.

// The record's state: 0 no file, 1 valid (out filled), 2 anything else.
int sk_tree_state(SkHost* host, SkTreeRecord& out) noexcept;
// Where the record lives; none when git can't tell the common folder.
std::optional<std::string> sk_tree_marker_path(SkHost* host) noexcept;
// 1 when the host has the hybrid key (all four key slots, and a seed): this
// install's record and the seed are written (the caller wipes the seed); else 0.
int sk_tree_signing_key(SkHost* host, SkTreeRecord& record, std::span<uint8_t, KPQ_SEED_BYTES> seed) noexcept;
// Writes the record file naming this record: write_file's result, or -1.
int sk_tree_write_marker(SkHost* host, const SkTreeRecord& record) noexcept;
// Adds the classical note text to the commit: 0 or -1.
int sk_add_note(SkHost* host, std::string_view commit, std::string_view note) noexcept;
// Adds the hybrid note beside a new classical one, rewriting a record that is
// unreadable or names another key: 0 (also when it only logged), or -1.
int sk_add_hybrid_note(SkHost* host, std::string_view commit, std::string_view tree) noexcept;
// Writes the hybrid note with this seed: 0 or -1.
int sk_write_hybrid_note(SkHost* host, std::span<const uint8_t, KPQ_SEED_BYTES> seed, std::string_view commit,
                         std::string_view tree) noexcept;
// 1 when the commit's hybrid note verifies against the record and the record
// names this install's P-256 key; else 0.
int sk_commit_hybrid_signed(SkHost* host, const SkTreeRecord& record, std::string_view commit,
                            std::string_view tree) noexcept;

// ---------------------------------------------------------------------------
// The apply journal and its decisions (source_keeper_journal.cpp)
//
// Every move of HEAD first writes kestro-apply-journal.json in the git common
// folder, naming its two ends, and removes it once the move is complete and
// signed. The application moves HEAD too and writes the same journal with
// further phases ("moved", "kept", "taking-back"), dirty paths it changed and
// must keep, and a receipt. A journal found at start means a move was cut
// short, and settling brings the checkout to one of its ends.

inline constexpr std::string_view SK_JOURNAL_FILE = "kestro-apply-journal.json";

// A parsed journal.
struct SkJournal {
    std::string from;   // the commit HEAD was on before the move
    std::string to;     // the commit the move goes to
    std::string phase;  // "moving", "moved", "kept" or "taking-back"
    SkList dirty;       // paths (relative, "/" between parts) that settling leaves alone
    int receipt = 0;    // 1 when the journal holds a receipt object
};

// One object as a tree, an index or the working files hold it: its id (empty
// for no file) and its mode.
struct SkBlob {
    std::string id;
    std::string mode;
    bool operator==(const SkBlob&) const = default;
};
// The text settling compares: mode and id, or the empty text for no file.
// Comparing the mode too lets a move that only changes a mode be settled.
std::string sk_blob_key(const SkBlob& blob) noexcept;

// An index listing, sorted by path in byte order.
struct SkIndexEntry {
    std::string path;
    SkBlob blob;
};
using SkIndex = std::vector<SkIndexEntry>;

// The launcher's journal text for a move: phase "moving", no dirty paths, the
// time in milliseconds without decimals.
std::string sk_journal_text(std::string_view from, std::string_view to, double ms) noexcept;
// 1 and the journal filled when the text is one; 0 and the journal cleared when not.
int sk_journal_parse(std::string_view text, SkJournal& out) noexcept;
// 1 when the path is one of the journal's dirty paths (bytes compared).
int sk_journal_dirty(const SkJournal& journal, std::string_view path) noexcept;
// The settle decision; the signed flags are sk_commit_is_signed's answers, or
// -1 when not asked yet. 1 the move went in; 2 HEAD is on neither end; 0 ask
// whether both ends are signed; 3 an end isn't signed; 4 settle on from; 5
// settle on to.
int sk_settle_step(const SkJournal& journal, std::string_view head, int fromSigned, int toSigned) noexcept;
// 1 when a settle with this result takes the journal away.
int sk_settle_drops_journal(int result, int receipt) noexcept;
// Reads one `git diff --raw` entry (":<mode> <mode> <id> <id> <status>"); an
// id of zeros only is no file. 1, or 0 when the ids can't be read.
int sk_raw_diff_blobs(std::string_view entry, SkBlob& from, SkBlob& to) noexcept;
// Reads one `git ls-files -s -z` entry ("<mode> <id> <stage>\t<path>"): 1, or
// 0 without a TAB or an id.
int sk_index_entry(std::string_view entry, SkBlob& blob, std::string& path) noexcept;
// The per-path decision on blob keys (sk_blob_key; the empty text for no
// file): working, the end settled on, the other end, the index entry (none
// without one), and the partial-write answer (-1 not known yet). 0 test for a
// partial write first; 1 already there; 2 put back from the target; 3 removed;
// 4 kept with other edits, its index entry put back; 5 kept, nothing done.
int sk_settle_path(std::string_view working, std::string_view target, std::string_view other,
                   std::optional<std::string_view> index, int partial) noexcept;
// 1 when a path from a journal or a tree may reach a file operation: relative,
// no empty, ".", ".." or ".git" part, no NUL.
int sk_tree_path_ok(std::string_view path) noexcept;

// ---------------------------------------------------------------------------
// Settling an interrupted move (source_keeper_settle.cpp)

// Settles a move cut short when a journal exists, on one of its ends, keeping
// edits made by others; reports only through log lines, and leaves the
// journal when the checkout isn't settled, for the next start. Lock files
// older than a minute (of a signing, the index, HEAD or its branch), and the
// temporary indexes of settles whose process no longer runs, go first,
// journal or not.
void sk_settle_interrupted_move(SkHost* host) noexcept;
// Writes the launcher's journal for a move; the host's write_file syncs it to
// disk before git moves anything: 0, or -1 with a failure text.
int sk_write_journal(SkHost* host, std::string_view from, std::string_view to) noexcept;

// The steps below are the module's own; they are declared here for its tests.

// Where the journal lives; none when git can't tell the common folder.
std::optional<std::string> sk_journal_path(SkHost* host) noexcept;
// 1 read; 0 none or unreadable (logged); -1 no journal path.
int sk_read_journal(SkHost* host, SkJournal& out) noexcept;
// Removes the journal; a failure is logged.
void sk_remove_journal(SkHost* host) noexcept;
// What the working tree holds at a checked relative path, as git sees it: 0
// when nothing is there or a parent is not a real folder (a symbolic link or
// a file), else the item's kind.
int sk_worktree_kind(SkHost* host, std::string_view path) noexcept;
// The working objects of the paths, through a temporary index; a folder, or
// anything that is not a file or a symbolic link, is no file: 0 or -1.
int sk_working_blobs(SkHost* host, const SkList& paths, std::vector<SkBlob>& out) noexcept;
// The index listing (with GIT_INDEX_FILE in env for another index): 0 or -1.
int sk_index_read(SkHost* host, const SkArgs& env, SkIndex& out) noexcept;
// The entry of a path; none without one.
const SkBlob* sk_index_blob(const SkIndex& index, std::string_view path) noexcept;
// 1 when the working file is a shorter first part of the object as git would
// write it at this path, 0 when not, -1 when git can't tell (failure text set).
int sk_partial_write_of(SkHost* host, std::string_view path, std::string_view object) noexcept;

// ---------------------------------------------------------------------------
// Moving HEAD and published versions (source_keeper_move.cpp)
//
// HEAD moves one way only: the target is signed, the apply journal written,
// git moves HEAD and the files, HEAD is signed and the journal removed. A move
// git fails is settled at once; one cut short by a crash at the next start.
// On top of it sit the published moves, which take the newest published
// version, merged with this install's own commits when there are any:
// "start-failure" after a failed start, and "engine-version" when this
// version pins no engine and the published one does.

inline constexpr std::string_view SK_RETURNED_FROM_REF = "refs/kestro/returned-from";
inline constexpr std::string_view SK_HEALED_RETURN_REF = "refs/kestro/healed-return";
inline constexpr std::string_view SK_KNOWN_GOOD_REF = "refs/kestro/known-good";
// The application's pin file, whose kestroEngine.version pins the engine.
inline constexpr std::string_view SK_PIN_FILE = "packages/desktop/launcher.json";

// The journalled move of HEAD to the commit a revision names: fast-forward
// (`git merge --ff-only`) or not (`git reset --hard`); with force a journal
// still there gives way. A fast-forward onto a commit HEAD already holds is
// refused before the journal is written. 0, or -1 with a failure text.
int sk_move_head(SkHost* host, std::string_view target, int fastForward, int force) noexcept;
// sk_move_head fast-forward, without force.
int sk_advance_head(SkHost* host, std::string_view target) noexcept;
// The published move after a failed start: 1 when HEAD moved, else 0 (with a log line).
int sk_pull_forward_after_failure(SkHost* host) noexcept;
// The published move when this version pins no engine and the published one
// does: 1 when HEAD moved, else 0.
int sk_take_published_engine_version(SkHost* host) noexcept;
// The engine version the revision's pin file pins (an empty one counts); none without a pin.
std::optional<std::string> sk_pinned_engine(SkHost* host, std::string_view revision) noexcept;
// Once the user accepted the checkout as it is (outside changes), ends an
// apply journal that settling would leave to the check for good: one whose
// ends don't include HEAD, or whose other end isn't signed. 1 ended, 0
// nothing to end, -1 failed (failure text set).
int sk_end_passed_journal(SkHost* host) noexcept;

// The steps below are the module's own; they are declared here for its tests.

// A commit of the tree on the parent (and a second one), with the module's
// identity: its id, or none with a failure text.
std::optional<std::string> sk_commit_tree(SkHost* host, std::string_view tree, std::string_view parent,
                                          std::optional<std::string_view> secondParent,
                                          std::string_view message) noexcept;
// The published move, mode 0 "start-failure" or 1 "engine-version": 1 moved, else 0.
int sk_move_to_published(SkHost* host, int mode) noexcept;
// The commit the ref names; none when it names none.
std::optional<std::string> sk_ref_commit(SkHost* host, std::string_view ref) noexcept;
// 1 when a is b or an ancestor of b; 0 otherwise, also when git can't tell.
int sk_is_ancestor(SkHost* host, std::string_view a, std::string_view b) noexcept;
// The commit to move to from HEAD to take the published one: the published
// commit itself, a new merge of both, or none when they don't merge cleanly.
// 0, or -1 with a failure text.
int sk_onto_published(SkHost* host, std::string_view head, std::string_view published,
                      std::optional<std::string>& out) noexcept;
// git's merged tree of ours and theirs (from the merge base when one is
// given) when the merge has no conflicts; none otherwise. A git without
// `merge-tree --merge-base` merges two stand-in commits of ours' and theirs'
// trees on the base instead, with the same result.
std::optional<std::string> sk_clean_merge_tree(SkHost* host, std::optional<std::string_view> base,
                                               std::string_view ours, std::string_view theirs) noexcept;

// ---------------------------------------------------------------------------
// Returning to the last working version, recovery after a failed start, and
// early crashes (source_keeper_return.cpp)
//
// The launcher records the version that last ran well in
// refs/kestro/known-good. A return puts the checkout back on it (an automatic
// one carries this install's own commits since it along); the version gone
// back from stays under refs/kestro/returned-from. Recovery after a failed
// start asks the launcher to return, and records the failed tree in
// <root>/engine-fallback so that no tree is gone back from twice.

inline constexpr std::string_view SK_ENGINE_FALLBACK_FILE = "engine-fallback";
inline constexpr std::string_view SK_RETURN_MESSAGE = "Return to the last working version";

// Early crashes in a row, held by the launcher between runs.
struct SkEarlyCrashes {
    std::optional<std::string> key;  // "<version>|electron" or "<version>|vark:<engine>"
    int32_t count = 0;
};

// Returns to the last working version, automatically (with this install's
// own commits) or not: 0 went back, 1 declined (with a log line), -1 failed
// (failure text set).
int sk_return_to_known_good(SkHost* host, int automatic) noexcept;
// Recovery after a failed start on the engine version (empty: Electron): 1
// when the checkout went back to the last working version, else 0.
int sk_recover_start_failure(SkHost* host, std::string_view engine) noexcept;
// The early crashes in a row after this run of the version on the engine
// (empty: Electron), which lasted the seconds given; 0 when it reached the
// stable seconds.
int sk_early_crash(SkEarlyCrashes& record, std::string_view version, std::string_view engine, double seconds,
                   double stableSeconds) noexcept;
// Forgets the key; count 0.
void sk_early_crashes_reset(SkEarlyCrashes& record) noexcept;

// The steps below are the module's own; they are declared here for its tests.

// 1 when recovery applies: a last working version, both trees known and
// different, and the failed tree nowhere in the engine-fallback text.
int sk_recover_first(int hasKnownGood, std::string_view failedTree, std::string_view knownGoodTree,
                     std::optional<std::string_view> fallbackText) noexcept;
// The next step after go_back answered: 3 record and finish, 2 try again
// without own changes (first try declined), 0 stop.
int sk_recover_next(int firstTry, int answer) noexcept;
// One engine-fallback line: "<tree> <engine>\n", "electron" for an empty
// engine; blanks and control characters in the engine become "_".
std::string sk_fallback_line(std::string_view tree, std::string_view engine) noexcept;
// The ids of one `git rev-list --parents` line, at most 64: the commit, then its parents.
SkList sk_line_ids(std::string_view line) noexcept;
// One replayed commit on top of the current one: none for the tree (the
// change didn't apply) makes the current one none. 0, or -1 when git fails.
int sk_replay_commit(SkHost* host, std::optional<std::string>& current, std::optional<std::string_view> tree,
                     std::optional<std::string_view> secondParent, std::string_view message) noexcept;

// ---------------------------------------------------------------------------
// Healing a returned version (source_keeper_heal.cpp)
//
// A return made as a commit on top of the failed version ("Return to the
// last working version") is healed once something newer is published: what
// came after the return is replayed onto the version gone back from, the
// published version merged in, and the result committed on top of HEAD.

inline constexpr std::string_view SK_HEAL_MESSAGE = "Bring back the version the return to the last working version took out";

// 1 nothing to heal; 0 healed, or left with a log line; -1 a git failure (failure text set).
int sk_heal_returned_version(SkHost* host) noexcept;

// The steps below are the module's own; they are declared here for its tests.

// The newest return commit in a `git log --format=%H %P%x09%ce%x09%s` text
// and its single parent: 1, or 0 without one.
int sk_find_return(std::string_view log, std::string& commit, std::string& parent) noexcept;
// What came after the return commit replayed onto the version gone back from,
// with the published commit merged in: out the result, or none when it
// doesn't apply cleanly. 0, or -1 with a failure text.
int sk_replay_after_return(SkHost* host, std::string_view returnCommit, std::string_view goneBackFrom,
                           std::string_view published, std::optional<std::string>& out) noexcept;
