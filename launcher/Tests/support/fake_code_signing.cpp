/*
 * Fakes code signing with plain marker files in the bundle, so that sign, signAdHoc and verify
 * agree through the disk alone. The object itself holds only the noted calls and the failure
 * switch, both guarded by one mutex. Verify and signAdHoc note a call before judging it, so
 * refused paths are listed too.
 */
#include "support/fake_code_signing.h"

#include "support/code_seal.h"
#include "support/temp_dir.h"

#include <system_error>

namespace kestro::test {

namespace fs = std::filesystem;

SigningResult FakeCodeSigning::verify(const fs::path& path, std::string_view requirement) {
    {
        // The lock covers the list only; the file checks below run without it.
        const std::lock_guard held(lock_);
        verified_.push_back(path);
    }
    // With an error code, a path that can't be examined counts as unsigned instead of throwing.
    std::error_code error;
    if (!fs::is_regular_file(signatureMarker(path), error)) return {1, path.string() + ": code object is not signed at all"};
    if (readFile(signatureMarker(path)) != requirement)
        return {3, path.string() + ": does not satisfy its designated Requirement"};
    // The seal is optional: a bundle that has none passes on its requirement alone.
    if (fs::exists(signatureSeal(path), error) && readFile(signatureSeal(path)) != bundleSeal(path))
        return {1, path.string() + ": a sealed resource is missing or invalid"};
    return {};
}

SigningResult FakeCodeSigning::signAdHoc(const fs::path& path) {
    bool fail = false;
    {
        const std::lock_guard held(lock_);
        adHoc_.push_back(path);
        fail = failAdHoc_;
    }
    if (fail) return {1, path.string() + ": the signing failed as the test asked"};
    writeFile(signatureMarker(path), "ad-hoc");
    return {};
}

void FakeCodeSigning::sign(const fs::path& bundle, std::string_view requirement) { markSigned(bundle, requirement); }

std::vector<fs::path> FakeCodeSigning::verified() const {
    const std::lock_guard held(lock_);
    return verified_;
}

std::vector<fs::path> FakeCodeSigning::adHoc() const {
    const std::lock_guard held(lock_);
    return adHoc_;
}

void FakeCodeSigning::failAdHoc(bool fail) {
    const std::lock_guard held(lock_);
    failAdHoc_ = fail;
}

void FakeCodeSigning::reset() {
    const std::lock_guard held(lock_);
    verified_.clear();
    adHoc_.clear();
    failAdHoc_ = false;
}

FakeCodeSigning& fakeCodeSigning() {
    // Allocated and never deleted, so it stays usable while other statics are destroyed at exit.
    static FakeCodeSigning& fake = *new FakeCodeSigning;
    return fake;
}

}  // namespace kestro::test

// Linked in with fakeCodeSigning(), so only the programs that use the fake get it.
kestro::CodeSigning* kestro::testCodeSigning() { return &kestro::test::fakeCodeSigning(); }
