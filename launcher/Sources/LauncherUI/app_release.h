#pragma once

// App release trust, platform-free: the pinned app release keys, the name
// rules, signed release statements inside their envelopes (bundle manifests
// and source release notes), and the per-install anti-rollback record.
//
// Checks answer 1 (valid: the signed facts in a KarStatement), 0 (absent: no
// key pinned, or nothing signed for this case) or -1 (invalid: an English
// reason in `why`). The out record is all empty after anything but 1; `why`
// is emptied on entry and stays empty for 1 and 0. Reasons are cut to
// KAR_REASON_BYTES - 1 bytes.
//
// A text argument that may be missing is a KarText: none stands for the
// caller giving nothing, which for some checks differs from an empty text.
// No state is kept between calls; every function may run on any thread. The
// anti-rollback record is shared between processes through its file locks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

using KarText = std::optional<std::string_view>;

// Fixed widths of the signed facts, terminating NUL included: every value
// kept in a KarStatement or a record file is shorter; longer ones are refused.
inline constexpr size_t KAR_KEY_ID_BYTES = 96;
inline constexpr size_t KAR_NS_BYTES = 96;
inline constexpr size_t KAR_BRANCH_BYTES = 64;
inline constexpr size_t KAR_OID_BYTES = 65;
inline constexpr size_t KAR_ENGINE_VERSION_BYTES = 64;
inline constexpr size_t KAR_MEMBER_BYTES = 256;
inline constexpr size_t KAR_REASON_BYTES = 512;

inline constexpr std::string_view KAR_BUNDLE_KIND = "kestro-app-bundle";
inline constexpr std::string_view KAR_SOURCE_KIND = "kestro-app-source";

// The signed facts of a valid release.
struct KarStatement {
    std::string key_id;          // the pinned key that verified the release
    std::string ns;              // signed namespace
    std::string branch;          // signed branch
    std::string commit;          // signed commit
    std::string tree;            // signed tree
    int64_t issued_at = 0;       // the statement's issuedAt (ms)
    int64_t generation = 0;      // anti-rollback generation (ms): source.issuedAt of a bundle, else issuedAt
    std::string archive_sha256;  // bundle: the signed archive digest for the platform asked for
    std::string history_sha256;  // bundle: the signed history-pack digest when the manifest offers the pack
    int32_t engine = 0;          // 1 when the platform entry signs an engine
    std::string engine_version;
    std::string engine_sha256;
    std::string engine_member;   // path inside the engine archive, or empty

    bool operator==(const KarStatement&) const = default;
};

// 1 when the pins text is valid (no key at all is valid), else 0.
int kar_pins_valid(KarText pins);

// 1 when the pins text holds any byte other than TAB, LF, CR, space and ","; it does not validate.
int kar_pins_present(KarText pins);

// 1 with the app source namespace of a remote URL (the owner before
// "<repository>.git") in `out`; else 0 with `out` emptied.
int kar_namespace_from_url(std::string_view url, std::string& out);

// Name rules, 1 when the text follows the rule, else 0.
int kar_ns_valid(KarText text);               // 1-95 of [0-9A-Za-z._-], not "." or ".."
int kar_branch_name(KarText text);            // 1-63: a-z, then a-z, 0-9 or "-"
int kar_object_id(KarText text);              // exactly 40 or 64 of [0-9a-f]
int kar_lower_hex(KarText text, size_t length);  // exactly `length` of [0-9a-f]
int kar_engine_version_ok(KarText text);      // 1-63 of [0-9A-Za-z+._-], no leading ".", no ".."
int kar_member_ok(KarText text);              // a relative archive path of plain segments, 1-255 bytes

// Both present and of equal length, and equal once A-F are lowered.
int kar_same_hex(KarText a, KarText b);

// The app bundle manifest's signed statement for `platform` (none: no
// platform entry is checked). 1, 0 or -1.
int kar_check_manifest(std::string_view manifest, KarText pins, KarText platform, KarText ns, KarText branch,
                       KarStatement& out, std::string& why);

// A commit's release note (none: the commit has no note) for `branch`. 1, 0 or -1.
int kar_check_note(KarText note, KarText pins, KarText ns, KarText commit, KarText tree, KarText branch,
                   KarStatement& out, std::string& why);

// The anti-rollback decision on one release in the record directory `dir`.
// `verdict` is 1 (valid, with `statement`), 0 (absent) or -1 (refused).
// With `record` 1 a valid release is recorded under the record's locks;
// with 0 nothing is recorded. 0 admits; -1 refuses with a reason in `why`
// (a refused verdict keeps a reason `why` already holds).
int kar_admit(std::string_view dir, KarText pins, KarText ns, KarText branch, int verdict,
              const KarStatement* statement, int record, std::string& why);

// 1 when the record in `dir` holds any entry or cannot be read, else 0.
int kar_engaged(std::string_view dir);
