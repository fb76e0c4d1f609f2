#include "foundation/errors.h"

#include <cstring>

namespace kestro {

PlatformError PlatformError::fromErrno(int code, const std::string& what) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return PlatformError("posix", code, what + ": " + text);
}

}  // namespace kestro
