// The curl functions the launcher calls, defined here: each loads libcurl on
// first use and forwards to the library's own. A function the launcher starts
// to call must be added here (the launcher does not link libcurl).
#include "Platform/curl_library.h"

#include "Platform/library_loader.h"
#include "base/logger.h"

#include <cstdarg>
#include <curl/curl.h>
#include <mutex>

namespace kestro {

namespace {

#define KESTRO_CURL_FUNCTIONS(X)                                                                                     \
    X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt) X(curl_easy_getinfo)              \
    X(curl_easy_strerror) X(curl_free) X(curl_multi_init) X(curl_multi_cleanup) X(curl_multi_add_handle)             \
    X(curl_multi_remove_handle) X(curl_multi_perform) X(curl_multi_poll) X(curl_multi_info_read) X(curl_slist_append) \
    X(curl_slist_free_all) X(curl_url) X(curl_url_cleanup) X(curl_url_get) X(curl_url_set)

struct Curl {
#define KESTRO_SLOT(name) decltype(&::name) name = nullptr;
    KESTRO_CURL_FUNCTIONS(KESTRO_SLOT)
#undef KESTRO_SLOT
    std::string missing;  // why libcurl can't be used; empty once it is loaded and started
};

// True on the loading thread while curl_global_init runs: should libcurl call
// its own exported functions through ours, they must not wait for the load.
thread_local bool loadingHere = false;

const Curl& curl() {
    // Leaked on purpose: threads may still call curl while the process ends.
    static Curl& loaded = *new Curl;
    static std::once_flag once;
    if (loadingHere) return loaded;
    std::call_once(once, [] {
        LibraryLoader library("libcurl.so.4");
        Curl found;
#define KESTRO_RESOLVE(name) library.resolve(#name, found.name);
        KESTRO_CURL_FUNCTIONS(KESTRO_RESOLVE)
#undef KESTRO_RESOLVE
        if (!library.ok()) {
            loaded.missing = "Could not load the network library: " + library.error();
            // Said once here too: a caller that only parses a URL can't say why it failed.
            log("net: " + loaded.missing);
            return;
        }
        library.keep();
        loaded = found;
        // Once, right after the load, before any other call.
        loadingHere = true;
        const CURLcode started = found.curl_global_init(CURL_GLOBAL_DEFAULT);
        loadingHere = false;
        if (started != CURLE_OK) {
            loaded = Curl{};
            loaded.missing =
                std::string("Could not start the network library: ") + found.curl_easy_strerror(started);
            log("net: " + loaded.missing);
        }
    });
    return loaded;
}

}  // namespace

std::optional<std::string> curlLibraryMissing() {
    const Curl& loaded = curl();
    if (loaded.missing.empty()) return std::nullopt;
    return loaded.missing;
}

}  // namespace kestro

using kestro::curl;

extern "C" {

CURL* curl_easy_init(void) {
    const auto& c = curl();
    return c.curl_easy_init ? c.curl_easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
    if (handle) curl().curl_easy_cleanup(handle);
}

// The option's number says the kind of its one argument.
CURLcode(curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
    const auto& c = curl();
    if (!c.curl_easy_setopt) return CURLE_FAILED_INIT;
    va_list arguments;
    va_start(arguments, option);
    CURLcode result = CURLE_BAD_FUNCTION_ARGUMENT;
    switch (option / 10000) {
    case CURLOPTTYPE_LONG / 10000:
        result = c.curl_easy_setopt(handle, option, va_arg(arguments, long));
        break;
    case CURLOPTTYPE_OBJECTPOINT / 10000:  // also strings and lists
        result = c.curl_easy_setopt(handle, option, va_arg(arguments, void*));
        break;
    case CURLOPTTYPE_FUNCTIONPOINT / 10000:
        result = c.curl_easy_setopt(handle, option, va_arg(arguments, void (*)()));
        break;
    case CURLOPTTYPE_OFF_T / 10000:
        result = c.curl_easy_setopt(handle, option, va_arg(arguments, curl_off_t));
        break;
    case CURLOPTTYPE_BLOB / 10000:
        result = c.curl_easy_setopt(handle, option, va_arg(arguments, curl_blob*));
        break;
    default:
        break;
    }
    va_end(arguments);
    return result;
}

// Every kind of information is given back through a pointer.
CURLcode(curl_easy_getinfo)(CURL* handle, CURLINFO info, ...) {
    const auto& c = curl();
    if (!c.curl_easy_getinfo) return CURLE_FAILED_INIT;
    va_list arguments;
    va_start(arguments, info);
    void* out = va_arg(arguments, void*);
    va_end(arguments);
    return c.curl_easy_getinfo(handle, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
    const auto& c = curl();
    return c.curl_easy_strerror ? c.curl_easy_strerror(code) : c.missing.c_str();
}

void curl_free(void* pointer) {
    if (pointer) curl().curl_free(pointer);
}

CURLM* curl_multi_init(void) {
    const auto& c = curl();
    return c.curl_multi_init ? c.curl_multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
    const auto& c = curl();
    return c.curl_multi_cleanup ? c.curl_multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
    const auto& c = curl();
    return c.curl_multi_add_handle ? c.curl_multi_add_handle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
    const auto& c = curl();
    return c.curl_multi_remove_handle ? c.curl_multi_remove_handle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    const auto& c = curl();
    return c.curl_multi_perform ? c.curl_multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extraFds[], unsigned int extraCount, int timeoutMs, int* ready) {
    const auto& c = curl();
    return c.curl_multi_poll ? c.curl_multi_poll(multi, extraFds, extraCount, timeoutMs, ready) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
    const auto& c = curl();
    return c.curl_multi_info_read ? c.curl_multi_info_read(multi, left) : nullptr;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    const auto& c = curl();
    return c.curl_slist_append ? c.curl_slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (list) curl().curl_slist_free_all(list);
}

CURLU* curl_url(void) {
    const auto& c = curl();
    return c.curl_url ? c.curl_url() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
    if (handle) curl().curl_url_cleanup(handle);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
    const auto& c = curl();
    return c.curl_url_get ? c.curl_url_get(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
    const auto& c = curl();
    return c.curl_url_set ? c.curl_url_set(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}

}  // extern "C"
