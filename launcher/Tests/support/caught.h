#pragma once

#include <optional>
#include <utility>

namespace kestro::test {

// The error of type E that the call throws, or none when it returns.
// An error of another type goes on up, so the test shows what it was.
template <typename E, typename F>
std::optional<E> caught(F&& call) {
    try {
        std::forward<F>(call)();
    } catch (const E& error) {
        return error;
    }
    return std::nullopt;
}

}  // namespace kestro::test
