#pragma once
// Small helpers for tests that check what an operation throws.

#include <string>

namespace vexo::testing {

/// The what() text of the exception of type E that f throws, or "<no exception>".
/// Exceptions of other types pass through (and fail the test).
template <class E, class F>
std::string messageOf(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no exception>";
}

}  // namespace vexo::testing
