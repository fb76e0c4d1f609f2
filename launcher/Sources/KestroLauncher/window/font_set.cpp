#include "window/font_set.h"

#include "base/logger.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <cstring>
#include <optional>
#include <system_error>

namespace kestro {

namespace {

// Weights of the launcher's files, and of the system font that stands in for each.
constexpr std::array<int, FontSet::kBundledFaces> kFileWeights = {600, 400, 500, 600, 650};
constexpr std::array<int, FontSet::kBundledFaces> kFallbackWeights = {600, 400, 500, 600, 700};

// Adds one font file to the configuration; the family it brings, or none when
// the file is missing, unreadable or holds no font.
std::optional<std::string> addFile(FcConfig* config, const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
    const auto* name = reinterpret_cast<const FcChar8*>(file.c_str());
    if (!FcConfigAppFontAddFile(config, name)) return std::nullopt;
    FcFontSet* added = FcConfigGetFonts(config, FcSetApplication);
    for (int i = 0; added && i < added->nfont; ++i) {
        FcChar8* path = nullptr;
        FcChar8* family = nullptr;
        if (FcPatternGetString(added->fonts[i], FC_FILE, 0, &path) == FcResultMatch &&
            std::strcmp(reinterpret_cast<const char*>(path), file.c_str()) == 0 &&
            FcPatternGetString(added->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch)
            return std::string(reinterpret_cast<const char*>(family));
    }
    return std::nullopt;
}

}  // namespace

FontSet::FontSet(const std::filesystem::path& folder) {
    // The system's configuration and fonts, for fallbacks, plus ours as application fonts.
    FcConfig* config = FcInitLoadConfigAndFonts();
    for (int i = 0; i < kBundledFaces; ++i) {
        const std::string fileName = std::string(kFileStems[i]) + ".ttf";
        std::optional<std::string> family = config ? addFile(config, folder / fileName) : std::nullopt;
        if (family) {
            faces_[i] = {std::move(*family), kFileWeights[i], true};
        } else {
            log("ui: " + fileName + " is missing from the app bundle; using the system font");
            faces_[i] = {"sans-serif", kFallbackWeights[i], false};
        }
    }
    faces_[kBundledFaces] = {"monospace", 400, false};
    map_ = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    if (config) {
        pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map_), config);  // takes its own reference
        FcConfigDestroy(config);
    }
}

FontSet::~FontSet() { g_object_unref(map_); }

const FontSet& FontSet::shared() {
    static const FontSet& fonts = *new FontSet(bundleFolder());  // used by the window until exit
    return fonts;
}

const FontSet::Face& FontSet::face(int font) const {
    return faces_[font >= 0 && font < kFaces ? font : 1];
}

PangoFontDescription* FontSet::describe(int font, double size) const {
    const Face& f = face(font);
    PangoFontDescription* description = pango_font_description_new();
    // Never parsed from a string: a family ending in a number would be read as a size.
    pango_font_description_set_family(description, f.family.c_str());
    pango_font_description_set_weight(description, static_cast<PangoWeight>(f.weight));
    pango_font_description_set_style(description, PANGO_STYLE_NORMAL);
    pango_font_description_set_absolute_size(description, size * PANGO_SCALE);
    return description;
}

}  // namespace kestro
