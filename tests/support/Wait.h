// Waiting in tests for what another thread or process does: one bounded poll
// instead of a hand-written sleep loop in each test. Plain functions.
#pragma once

#include <chrono>
#include <functional>

namespace testing_support {

// Waits until condition holds, checking every 10 ms for at most timeout;
// false when it never held.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace testing_support
