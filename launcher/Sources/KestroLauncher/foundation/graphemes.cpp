#include "foundation/graphemes.h"

#include <memory>
#include <new>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

namespace kestro {

namespace {

struct CloseText {
    void operator()(UText* text) const { utext_close(text); }
};
struct CloseBreaks {
    void operator()(UBreakIterator* breaks) const { ubrk_close(breaks); }
};

}  // namespace

std::string_view firstGraphemes(std::string_view text, size_t count) {
    if (count == 0) return text.substr(0, 0);
    if (text.size() <= count) return text;  // never more clusters than bytes

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, CloseText> utf8(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    std::unique_ptr<UBreakIterator, CloseBreaks> breaks(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
    if (U_SUCCESS(status)) ubrk_setUText(breaks.get(), utf8.get(), &status);
    // ICU's break rules are built into the library: this fails only when memory is exhausted.
    if (U_FAILURE(status)) throw std::bad_alloc();

    int32_t end = 0;
    for (size_t i = 0; i < count; ++i) {
        const int32_t next = ubrk_next(breaks.get());
        if (next == UBRK_DONE) return text;
        end = next;
    }
    // With UTF-8 text, break positions are byte offsets.
    return text.substr(0, static_cast<size_t>(end));
}

}  // namespace kestro
