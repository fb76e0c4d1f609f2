#include "base/errors.h"

#include <cstring>

namespace kestro {

std::string errnoText(int code) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in buffer.
    return strerror_r(code, buffer, sizeof buffer);
}

PlatformError PlatformError::fromErrno(int code, const std::string& what) {
    return PlatformError("posix", code, what + ": " + errnoText(code));
}

}  // namespace kestro
