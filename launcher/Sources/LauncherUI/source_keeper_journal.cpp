/*
 * Writes and reads the journal text of a move of HEAD, and decides how an interrupted move is to
 * be settled. The functions work purely on the values passed in and run no git. sk_settle_step
 * decides for the whole move from phase, HEAD and signatures, while sk_settle_path decides for a
 * single path by comparing texts in which empty means no file. The two listing parsers turn git's
 * raw diff and index lines into blobs, with an all-zero id read as no file.
 */
#include "LauncherUI/mini_json.h"
#include "LauncherUI/source_keeper.h"

#include <cstdlib>

namespace {

bool knownPhase(std::string_view phase) {
    return phase == "moving" || phase == "moved" || phase == "kept" || phase == "taking-back";
}

// An object id of git's listings: 1 to 64 lower-case hex digits; only zeros is no file.
bool readId(std::string_view text, std::string& out) {
    if (text.empty() || text.size() > 64) return false;
    bool zeros = true;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        if (c != '0') zeros = false;
    }
    out = zeros ? std::string() : std::string(text);
    return true;
}

}  // namespace

// Mode and id together, so that a change of mode alone, such as 100644 to 100755, also makes the
// keys differ.
std::string sk_blob_key(const SkBlob& blob) noexcept {
    if (blob.id.empty()) return {};
    return blob.mode + " " + blob.id;
}

std::string sk_journal_text(std::string_view from, std::string_view to, double ms) noexcept {
    const std::optional<std::string> quotedFrom = mj_quote(from), quotedTo = mj_quote(to);
    if (!quotedFrom || !quotedTo) std::abort();
    return sk_fmt("{\"from\":%s,\"to\":%s,\"phase\":\"moving\",\"dirty\":[],\"at\":%.0f}", quotedFrom->c_str(),
                  quotedTo->c_str(), ms);
}

// Returns 1 for a usable journal. Both ids and a known phase are required, while a missing dirty
// list counts as empty and items in it that aren't strings are skipped. On 0, out is left blank,
// not half filled.
int sk_journal_parse(std::string_view text, SkJournal& out) noexcept {
    out = SkJournal{};
    const std::unique_ptr<MjValue> root = mj_parse(text);
    if (!root || root->kind != MJ_OBJECT) return 0;
    const MjValue* from = mj_get(root.get(), "from");
    const MjValue* to = mj_get(root.get(), "to");
    const MjValue* phase = mj_get(root.get(), "phase");
    if (!from || from->kind != MJ_STRING || !sk_object_name(from->string)) return 0;
    if (!to || to->kind != MJ_STRING || !sk_object_name(to->string)) return 0;
    if (!phase || phase->kind != MJ_STRING || !knownPhase(phase->string)) return 0;
    SkJournal journal;
    journal.from = from->string;
    journal.to = to->string;
    journal.phase = phase->string;
    if (const MjValue* dirty = mj_get(root.get(), "dirty"); dirty && dirty->kind == MJ_ARRAY)
        for (const MjValue& item : dirty->items)
            if (item.kind == MJ_STRING) sl_add(journal.dirty, item.string);
    const MjValue* receipt = mj_get(root.get(), "receipt");
    journal.receipt = receipt && receipt->kind == MJ_OBJECT ? 1 : 0;
    out = std::move(journal);
    return 1;
}

int sk_journal_dirty(const SkJournal& journal, std::string_view path) noexcept {
    for (const auto& dirty : journal.dirty)
        if (dirty == path) return 1;
    return 0;
}

// A negative signature state means not known yet, and 0 asks the caller to find out and call
// again. The order matters: phase and HEAD can give 1 or 2 without signatures. 3 is an unsigned
// end, 4 is HEAD still at from or a move being taken back, and 5 is HEAD at to.
int sk_settle_step(const SkJournal& journal, std::string_view head, int fromSigned, int toSigned) noexcept {
    if (journal.phase == "kept") return 1;
    if (head != journal.from && head != journal.to) return 2;
    if (fromSigned < 0 || toSigned < 0) return 0;
    if (fromSigned == 0 || toSigned == 0) return 3;
    if (head == journal.from || journal.phase == "taking-back") return 4;
    return 5;
}

int sk_settle_drops_journal(int result, int receipt) noexcept { return result == 4 || !receipt ? 1 : 0; }

// Reads ":<mode> <mode> <id> <id> ...", the old side before the new one in each pair. Both blobs
// stay empty unless all four fields are there and both ids can be read.
int sk_raw_diff_blobs(std::string_view entry, SkBlob& from, SkBlob& to) noexcept {
    from = SkBlob{};
    to = SkBlob{};
    if (!entry.starts_with(':')) return 0;
    entry.remove_prefix(1);
    std::string_view fields[4];
    for (auto& field : fields) {
        const auto token = sk_token(entry, ' ');
        if (!token) return 0;
        field = *token;
    }
    SkBlob a{{}, std::string(fields[0])}, b{{}, std::string(fields[1])};
    if (!readId(fields[2], a.id) || !readId(fields[3], b.id)) return 0;
    from = std::move(a);
    to = std::move(b);
    return 1;
}

int sk_index_entry(std::string_view entry, SkBlob& blob, std::string& path) noexcept {
    blob = SkBlob{};
    path.clear();
    const size_t tab = entry.find('\t');
    if (tab == std::string_view::npos) return 0;
    std::string_view fields = entry.substr(0, tab);
    const auto mode = sk_token(fields, ' ');
    const auto id = sk_token(fields, ' ');
    if (!mode || !id) return 0;
    SkBlob read{{}, std::string(*mode)};
    if (!readId(*id, read.id)) return 0;
    blob = std::move(read);
    // Everything after the first tab is the path, so further tabs belong to the file's name.
    path = std::string(entry.substr(tab + 1));
    return 1;
}

// Content that is neither target nor other gives 0 while partial is unknown, 4 or 5 when it is not
// partial, and is handled like other when it is. For example, working "A", target "B", other "A"
// gives 2; with an empty target and no index entry it gives 3. 1 means that the path already
// agrees.
int sk_settle_path(std::string_view working, std::string_view target, std::string_view other,
                   std::optional<std::string_view> index, int partial) noexcept {
    const bool present = !target.empty() || index.has_value();
    const bool exists = !working.empty();
    const bool neither = exists && working != target && working != other;
    if (neither && partial < 0) return 0;
    if (neither && partial == 0) return present ? 4 : 5;
    if (!exists || working == other || neither) {
        if (present) return 2;
        return exists ? 3 : 1;
    }
    return index.value_or(std::string_view()) == target ? 1 : 2;
}

int sk_tree_path_ok(std::string_view path) noexcept {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return 0;
    size_t at = 0;
    // Runs up to and including the length, so the empty part after a trailing slash is seen: "a/"
    // is refused.
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") return 0;
        // Setting bit 0x20 lowers the letters, so ".GIT" is refused like ".git", while
        // ".gitignore" passes by its length.
        if (part.size() == 4 && part[0] == '.' && (part[1] | 0x20) == 'g' && (part[2] | 0x20) == 'i' &&
            (part[3] | 0x20) == 't')
            return 0;
        at = end + 1;
    }
    return 1;
}
