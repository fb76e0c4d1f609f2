#include "Platform/code_signing.h"

namespace kestro {

namespace {

class SystemCodeSigning final : public CodeSigning {
public:
    SigningResult verify(const std::filesystem::path&, std::string_view) override {
        // Nothing passes on its structure alone: without a signature check, the answer is no.
        return {1, "code signatures can't be checked on this system"};
    }
    SigningResult signAdHoc(const std::filesystem::path&) override { return {}; }
};

}  // namespace

CodeSigning& systemCodeSigning() {
    static CodeSigning& signing = *new SystemCodeSigning;  // background installs may outlive main
    return signing;
}

CodeSigning& codeSigning() {
    if (testCodeSigning)
        if (CodeSigning* replaced = testCodeSigning()) return *replaced;
    return systemCodeSigning();
}

}  // namespace kestro
