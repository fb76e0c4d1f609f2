#pragma once

// The build's fonts over a fixed set of system fonts (DejaVu for the
// monospaced face and fallbacks), whatever the machine's font configuration says.

#include "support/temp_dir.h"
#include "window/font_set.h"

namespace kestro::test {

inline const FontSet& bundledFonts() {
    static const FontSet& fonts = []() -> const FontSet& {
        static TempDir dir;
        writeFile(dir / "fonts.conf",
                  "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n"
                  "  <dir>/usr/share/fonts/truetype/dejavu</dir>\n"
                  "  <cachedir>" + (dir / "cache").string() + "</cachedir>\n"
                  "  <alias><family>monospace</family><prefer><family>DejaVu Sans Mono</family></prefer></alias>\n"
                  "  <alias><family>sans-serif</family><prefer><family>DejaVu Sans</family></prefer></alias>\n"
                  "</fontconfig>\n");
        ScopedEnv config("FONTCONFIG_FILE", (dir / "fonts.conf").string());
        return *new FontSet(KESTRO_FONTS_DIR);
    }();
    return fonts;
}

}  // namespace kestro::test
