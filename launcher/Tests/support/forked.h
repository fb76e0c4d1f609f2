#pragma once

#include <functional>
#include <string>

namespace kestro::test {

struct ForkedResult {
    int status = -1;  // exit status, or 128 + the signal that ended the child
    std::string out;  // its standard output
    std::string err;  // its standard error
};

// Runs body in a forked child with standard output and error captured, for
// code that ends the process. A body that returns ends the child with 0; one
// that throws, with 99 (and the error's text on its standard error). Call it only while the test program runs one thread.
ForkedResult runForked(const std::function<void()>& body);

}  // namespace kestro::test
