/*
 * Points descriptor 2 itself at a file, so iostreams, C stdio and raw writes alike land there, and
 * brings the old target back from a duplicate when the scope ends.
 */
#pragma once

#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace kestro::test {

// Sends standard error to a file for the scope.
class StderrCapture {
public:
    explicit StderrCapture(const std::filesystem::path& file) {
        // Must come before the dup2 below, which closes whatever descriptor 2 held.
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

private:
    int saved_;
};

}  // namespace kestro::test
