#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

typedef struct _PangoFontMap PangoFontMap;
typedef struct _PangoFontDescription PangoFontDescription;

namespace kestro {

// The window's faces: the launcher's own font files, loaded into a font
// configuration of this process's own (the user's is never touched), on top of
// the system's fonts, which stand in for a missing file and for characters the
// files lack. Faces are numbered as LuiFont.
class FontSet {
public:
    static constexpr int kFaces = 6;
    static constexpr int kBundledFaces = 5;
    // The files of faces 0-4, in the bundle's Contents/Resources/Fonts, each "<stem>.ttf".
    static constexpr std::array<std::string_view, kBundledFaces> kFileStems = {
        "kestro-display-600", "kestro-text-400", "kestro-text-500", "kestro-text-600", "kestro-text-650"};

    // Loads the files from the folder. A missing or unreadable file is logged
    // ("ui: <stem>.ttf is missing from the app bundle; using the system font")
    // and its face becomes the system font at the face's weight.
    explicit FontSet(const std::filesystem::path& folder);
    ~FontSet();
    FontSet(const FontSet&) = delete;
    FontSet& operator=(const FontSet&) = delete;

    // The running bundle's Contents/Resources/Fonts.
    static std::filesystem::path bundleFolder();
    // A launcher that moved into the installed launcher's place after it
    // started finds its fonts there from now on.
    static void bundleMoved(const std::filesystem::path& bundle);
    // The process's font set, loaded from bundleFolder() on first use and kept until exit.
    static const FontSet& shared();

    struct Face {
        std::string family;  // the file's own family, or the system family it falls back to
        int weight;          // CSS weight
        bool bundled;        // from the launcher's file
    };
    // Face 0-5; anything else counts as face 1, the regular text face.
    const Face& face(int font) const;
    // A new description of the face at an absolute size in points; the caller frees it.
    PangoFontDescription* describe(int font, double size) const;
    // The font map the faces are found in; owned by the set.
    PangoFontMap* fontMap() const { return map_; }

private:
    std::array<Face, kFaces> faces_;
    PangoFontMap* map_ = nullptr;
};

}  // namespace kestro
