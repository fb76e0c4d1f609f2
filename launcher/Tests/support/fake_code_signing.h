#pragma once

#include "Platform/code_signing.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace kestro::test {

// Code signing for tests. A bundle passes verify when its
// Contents/_CodeSignature/test-requirement file holds exactly the requirement
// asked for and, when it has a test-seal beside it, nothing sealed changed
// since (code_seal.h); signAdHoc writes "ad-hoc" there, or fails when told
// to. Every call is noted.
class FakeCodeSigning final : public CodeSigning {
public:
    SigningResult verify(const std::filesystem::path& path, std::string_view requirement) override;
    SigningResult signAdHoc(const std::filesystem::path& path) override;

    // Gives a bundle the signature that passes verify for this requirement (markSigned).
    static void sign(const std::filesystem::path& bundle, std::string_view requirement);

    std::vector<std::filesystem::path> verified() const;  // the paths verify was asked about
    std::vector<std::filesystem::path> adHoc() const;     // the paths signAdHoc was asked about
    void failAdHoc(bool fail);
    void reset();  // forgets the calls and fails nothing

private:
    mutable std::mutex lock_;
    std::vector<std::filesystem::path> verified_, adHoc_;
    bool failAdHoc_ = false;
};

// The test program's fake, in place of the system's code signing in every
// program that calls this.
FakeCodeSigning& fakeCodeSigning();

}  // namespace kestro::test
