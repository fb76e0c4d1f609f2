#pragma once

#include <string>
#include <vector>

namespace kestro {

// What a checkout holds that differs from the last version this install
// signed: found before a start, shown to the user, and taken in as a signed
// commit when the user accepts it (TreeSigner::outsideChanges and
// TreeSigner::acceptOutsideChanges).
struct OutsideChanges {
    struct File {
        std::string status;  // git's name-status letter: "A", "M", "D", "T", …
        std::string path;    // relative to the checkout, "/" between parts
        bool operator==(const File&) const = default;
    };
    std::string head;         // HEAD when the changes were found
    std::string tree;         // the tree of the working files, or HEAD's tree when they are HEAD's
    std::vector<File> files;  // in git's order; empty when no signed version was found
    bool operator==(const OutsideChanges&) const = default;
};

}  // namespace kestro
