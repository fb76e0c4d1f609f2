/*
 * Pins down what callers may rely on in the error types: text comes back exactly as given, kind
 * and URL survive a throw, and an errno value becomes a domain, a code and a readable reason.
 */
#include "base/errors.h"

#include <cerrno>
#include <gtest/gtest.h>

using namespace kestro;

TEST(Errors, PrintedFormIsTheDescriptionUnchanged) {
    const RetryableError retryable(RetryKind::network, "Check your connection.");
    EXPECT_STREQ(retryable.what(), "Check your connection.");
    EXPECT_FALSE(retryable.url().has_value());

    const LauncherError plain("Could not unpack git: bad header");
    EXPECT_EQ(plain.description(), "Could not unpack git: bad header");

    try {
        throw RetryableError(RetryKind::bundle, "The download is damaged.", "https://example.invalid/a");
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "The download is damaged.");
        // Catching by reference to the base keeps the thrown object whole, so the cast can still
        // reach its kind and URL.
        const auto* retry = dynamic_cast<const RetryableError*>(&error);
        ASSERT_NE(retry, nullptr);
        EXPECT_EQ(retry->kind(), RetryKind::bundle);
        EXPECT_EQ(retry->url(), "https://example.invalid/a");
    }
}

TEST(Errors, RetryKindsEqualOnlyThemselves) {
    EXPECT_EQ(RetryKind::network, RetryKind::network);
    EXPECT_NE(RetryKind::network, RetryKind::bundle);
}

TEST(Errors, PlatformErrorFromErrnoNamesWhatFailedAndWhy) {
    const auto error = PlatformError::fromErrno(ENOENT, "Could not read /x");
    EXPECT_EQ(error.domain(), "posix");
    EXPECT_EQ(error.code(), ENOENT);
    // The part after the colon is the system's own text for ENOENT, in its English wording.
    EXPECT_STREQ(error.what(), "Could not read /x: No such file or directory");
}
