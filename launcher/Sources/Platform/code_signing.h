#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestro {

// What a signing operation reports: code 0 for success, else a failure and,
// in `message`, what the tool would have said about it.
struct SigningResult {
    int code = 0;
    std::string message;
};

// Stands in for codesign: checks of a bundle's signature and ad-hoc signing.
class CodeSigning {
public:
    virtual ~CodeSigning() = default;
    // 0 when the bundle at `path`, with everything inside it, is signed and
    // satisfies the code requirement; else non-zero with the reason.
    virtual SigningResult verify(const std::filesystem::path& path, std::string_view requirement) = 0;
    // 0 when the bundle at `path` now carries an ad-hoc signature; else non-zero with the reason.
    virtual SigningResult signAdHoc(const std::filesystem::path& path) = 0;
};

// This system's: it has no way to check a code signature, so every check
// fails; an ad-hoc signature means nothing here, so signing does nothing.
CodeSigning& systemCodeSigning();

// The code signing the launcher uses: the system's, or, in a test program, the
// stand-in that testCodeSigning() gives.
CodeSigning& codeSigning();

// Defined only by test programs that replace code signing; the launcher links
// no definition, so nothing at run time can swap the system's checks away.
CodeSigning* testCodeSigning() __attribute__((weak));

}  // namespace kestro
