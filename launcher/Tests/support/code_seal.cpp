/*
 * Digests a bundle's tree in a fixed order and stores the result, beside the requirement, in the
 * one folder the digest leaves out. Writing the marks therefore doesn't disturb the seal, and a
 * later bundleSeal can be compared with the stored one.
 */
#include "support/code_seal.h"

#include "base/sha256.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <vector>

namespace kestro::test {

namespace fs = std::filesystem;

fs::path signatureMarker(const fs::path& bundle) { return bundle / "Contents" / "_CodeSignature" / "test-requirement"; }

fs::path signatureSeal(const fs::path& bundle) { return bundle / "Contents" / "_CodeSignature" / "test-seal"; }

std::string bundleSeal(const fs::path& bundle) {
    const fs::path signature = bundle / "Contents" / "_CodeSignature";
    std::vector<fs::path> names;
    for (auto entry = fs::recursive_directory_iterator(bundle); entry != fs::recursive_directory_iterator(); ++entry) {
        if (entry->path() == signature) {
            // The continue skips just this entry; without this call the walk would still go down
            // into the folder.
            entry.disable_recursion_pending();
            continue;
        }
        names.push_back(entry->path());
    }
    // The iterator's order is unspecified, so unsorted names could give equal bundles different
    // seals.
    std::sort(names.begin(), names.end());
    Sha256 seal;
    for (const fs::path& name : names) {
        // Doesn't follow links, so a link counts by its target's text, even when it dangles.
        const auto status = fs::symlink_status(name);
        std::string part = fs::relative(name, bundle).string() + '\0';
        if (fs::is_symlink(status))
            part += "link:" + fs::read_symlink(name).string();
        else if (fs::is_regular_file(status))
            part += "file:" + readFile(name);
        else
            part += "folder";
        seal.update(part + '\0');
    }
    return seal.finishHex();
}

void markSigned(const fs::path& bundle, std::string_view requirement) {
    const std::string seal = bundleSeal(bundle);
    writeFile(signatureMarker(bundle), std::string(requirement));
    writeFile(signatureSeal(bundle), seal);
}

}  // namespace kestro::test
