#pragma once

// The marks that the test code signing (fake_code_signing.h) reads, apart
// from it, so that a test can sign a bundle without taking the fake into its
// program.

#include <filesystem>
#include <string>
#include <string_view>

namespace kestro::test {

// Contents/_CodeSignature/test-requirement: the requirement the bundle was signed for.
std::filesystem::path signatureMarker(const std::filesystem::path& bundle);
// Contents/_CodeSignature/test-seal: the seal over the rest of the bundle.
std::filesystem::path signatureSeal(const std::filesystem::path& bundle);

// A digest of every name, file and link target in the bundle outside
// Contents/_CodeSignature, so that any change after signing shows.
std::string bundleSeal(const std::filesystem::path& bundle);

// Signs the bundle for the requirement: the marker and the seal.
void markSigned(const std::filesystem::path& bundle, std::string_view requirement);

}  // namespace kestro::test
