/*
 * Runs git through the host's callback and turns exit code and output into results the keeper can
 * test, with the text, path and list helpers this needs. The calls build on each other: sk_git_raw
 * tells whether git could be run at all, sk_git also demands exit code 0 and returns trimmed
 * output, and sk_changed_files and sk_git_paths rest on sk_git. Messages are formatted by sk_vfmt
 * before the host gets them.
 */
#include "LauncherUI/source_keeper.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// Kind 2 puts at most this many paths on one git command line.
constexpr size_t kPathsPerRun = 200;

}  // namespace

int sk_host_check(SkHost* host) noexcept {
    if (host->kind == SK_HOST_KIND_2) return 0;
    sk_failf(host, "The source keeper can't work with host kind %d; this launcher's hosts are kind 2.",
             static_cast<int>(host->kind));
    return -1;
}

void sk_run_free(SkRun& run) noexcept { run = SkRun{}; }

// Returns 0 as soon as git ran, even if it exited with an error, so callers must look at run.code.
// The run is emptied first and after a failure, so nothing of an earlier run shows through.
int sk_git_raw(SkHost* host, const SkArgs& argv, const SkArgs& env, SkRun& run) noexcept {
    sk_run_free(run);
    if (host->git(host, argv, env, run) != 0) {
        sk_run_free(run);
        return -1;
    }
    return 0;
}

void sk_git_failed(SkHost* host, std::string_view name, const SkRun& run) noexcept {
    const std::string detail = sk_trimmed(run.err);
    const std::string what(name);
    if (detail.empty())
        sk_failf(host, "git %s failed: exit %d", what.c_str(), run.code);
    else
        sk_failf(host, "git %s failed: %s", what.c_str(), detail.c_str());
}

// Empty output is still a success: the result then holds an empty string, which differs from
// nullopt.
std::optional<std::string> sk_git(SkHost* host, const SkArgs& argv, const SkArgs& env) noexcept {
    SkRun run;
    if (sk_git_raw(host, argv, env, run) != 0) return std::nullopt;
    if (run.code != 0) {
        sk_git_failed(host, argv.empty() ? std::string_view() : std::string_view(argv.front()), run);
        return std::nullopt;
    }
    return sk_trimmed(run.out);
}

// Appends to out without clearing it. "a\0b\0" gives "a" and "b"; a last piece without its NUL
// counts too, and empty pieces between two NULs are kept.
int sk_git_nul_list(SkHost* host, const SkArgs& argv, const SkArgs& env, SkList& out) noexcept {
    SkRun run;
    if (sk_git_raw(host, argv, env, run) != 0) return -1;
    if (run.code != 0) {
        const std::string name = argv.empty() ? std::string() : argv.front();
        sk_failf(host, "git %s failed: %s", name.c_str(), run.err.c_str());
        return -1;
    }
    const std::string_view bytes = run.out;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t end = bytes.find('\0', at);
        if (end == std::string_view::npos) end = bytes.size();
        sl_add(out, bytes.substr(at, end - at));
        at = end + 1;
    }
    return 0;
}

// Splits the paths over several runs to keep each command line short: 450 paths make runs of 200,
// 200 and 50. A failing run stops the rest, but what earlier runs did stays done. An empty list
// runs nothing and returns 0.
int sk_git_paths(SkHost* host, const SkArgs& base, const SkList& paths, const SkArgs& env) noexcept {
    if (sk_host_check(host) != 0) return -1;
    size_t next = 0;
    while (next < paths.size()) {
        SkArgs argv = base;
        // Ends the options, so that a path starting with a dash is still read as a path.
        argv.emplace_back("--");
        const size_t end = std::min(paths.size(), next + kPathsPerRun);
        argv.insert(argv.end(), paths.begin() + static_cast<std::ptrdiff_t>(next),
                    paths.begin() + static_cast<std::ptrdiff_t>(end));
        next = end;
        if (!sk_git(host, argv, env)) return -1;
    }
    return 0;
}

// Returns the number of status lines, or -1 when git failed, so test for a negative result before
// taking 0 to mean unchanged.
long sk_changed_files(SkHost* host, SkList& out) noexcept {
    out.clear();
    const std::optional<std::string> status = sk_git(host, SK_GIT_STATUS);
    if (!status) return -1;
    sk_split_lines(*status, out);
    return static_cast<long>(out.size());
}

void sk_fail_uncommitted(SkHost* host, const SkList& changes) noexcept {
    std::string named;
    for (size_t i = 0; i < changes.size() && i < 5; ++i) named += (i ? ", " : "") + changes[i];
    sk_failf(host, "The checkout has uncommitted changes: %s.", named.c_str());
}

std::string sk_vfmt(const char* format, va_list values) noexcept {
    va_list measure;
    // The measuring pass uses up the list it is given, so it works on a copy and leaves values for
    // the second pass.
    va_copy(measure, values);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) std::abort();
    std::string text(static_cast<size_t>(length), '\0');
    // The extra byte is for the terminator, which lands on the one std::string already keeps
    // behind its text.
    if (std::vsnprintf(text.data(), text.size() + 1, format, values) != length) std::abort();
    return text;
}

std::string sk_fmt(const char* format, ...) noexcept {
    va_list values;
    va_start(values, format);
    std::string text = sk_vfmt(format, values);
    va_end(values);
    return text;
}

void sk_logf(SkHost* host, const char* format, ...) noexcept {
    va_list values;
    va_start(values, format);
    const std::string text = sk_vfmt(format, values);
    va_end(values);
    host->log(host, text);
}

void sk_failf(SkHost* host, const char* format, ...) noexcept {
    va_list values;
    va_start(values, format);
    const std::string text = sk_vfmt(format, values);
    va_end(values);
    host->fail(host, text);
}

// With '/' as separator an absolute path comes back unchanged, and any other is put under the app
// folder: "a/b" under "/x" becomes "/x/a/b".
std::string sk_here(SkHost* host, std::string_view path) noexcept {
    std::string copy(path);
    if (host->sep != '/') std::replace(copy.begin(), copy.end(), '/', host->sep);
    if (copy.starts_with('/')) return copy;
    return host->app + host->sep + copy;
}

std::string sk_joined(SkHost* host, std::string_view folder, std::string_view name) noexcept {
    std::string path(folder);
    path += host->sep;
    path += name;
    return path;
}

std::string sk_trimmed(std::string_view text) noexcept {
    constexpr std::string_view blanks = "\t\n\r ";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

// Takes the next token off the cursor and treats a run of delimiters as one: "a  b" gives "a",
// "b", then nullopt. The token points into the caller's text, which must outlive it.
std::optional<std::string_view> sk_token(std::string_view& cursor, char delimiter) noexcept {
    const size_t start = cursor.find_first_not_of(delimiter);
    if (start == std::string_view::npos) {
        cursor = {};
        return std::nullopt;
    }
    cursor.remove_prefix(start);
    const size_t end = cursor.find(delimiter);
    const std::string_view token = cursor.substr(0, end);
    cursor = end == std::string_view::npos ? std::string_view() : cursor.substr(end + 1);
    return token;
}

// Full ids only, 40 digits for SHA-1 or 64 for SHA-256; shortened and upper-case ones are refused.
int sk_object_name(std::string_view text) noexcept {
    if (text.size() != 40 && text.size() != 64) return 0;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
    return 1;
}

// The text must not point into the list itself, since growing moves the strings before the new one
// is built.
void sl_add(SkList& list, std::string_view text) noexcept {
    if (list.capacity() == 0) list.reserve(16);
    if (list.size() == list.capacity()) list.reserve(list.capacity() * 2);
    list.emplace_back(text);
}

int sk_str_cmp(std::string_view a, std::string_view b) noexcept { return a.compare(b); }

// The binary search needs a list sorted in the byte order of sk_str_cmp.
int sl_sorted_has(const SkList& list, std::string_view text) noexcept {
    const auto found = std::lower_bound(list.begin(), list.end(), text,
                                        [](const std::string& item, std::string_view key) {
                                            return sk_str_cmp(item, key) < 0;
                                        });
    return found != list.end() && sk_str_cmp(*found, text) == 0 ? 1 : 0;
}

// Appends the lines that aren't empty; a last line without a newline counts, and a '\r' stays on
// its line.
void sk_split_lines(std::string_view text, SkList& list) noexcept {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (!line.empty()) sl_add(list, line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}
