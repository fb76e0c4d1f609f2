#pragma once

#include <locale.h>

namespace kestro {

// Names in archives are UTF-8 (zip's flag, pax); libarchive converts them
// through the locale's character set, which fails for any non-ASCII name in
// the C locale. While one of these lives, its thread is in a UTF-8 locale,
// whatever the process's.
class Utf8Names {
public:
    Utf8Names() {
        static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (utf8) previous_ = ::uselocale(utf8);
    }
    ~Utf8Names() {
        if (previous_) ::uselocale(previous_);
    }
    Utf8Names(const Utf8Names&) = delete;
    Utf8Names& operator=(const Utf8Names&) = delete;

private:
    locale_t previous_ = nullptr;
};

}  // namespace kestro
