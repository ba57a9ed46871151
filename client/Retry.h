// When a file goes again after its connection failed (--retries): the wait
// before each retry, and which failures another connection may not meet. A
// cut, a reset, a refused connection, a connection closed before any reply
// and a refusal that says to try later (kReasonBusy: the server's check could
// not be had) are retried; what the server said it will not take (rpRefused: a
// name refused, a file too large, a file still damaged after its resends, its
// check's no; a TLS alert; a client name refused under ClientFolders) is not.
// Plain functions; any thread.
#pragma once

#include <chrono>
#include <exception>

namespace upload::client {

inline constexpr unsigned kDefaultRetries = 3;

// The wait before the n-th retry of a file (n from 1): 1 s, 3 s, 6 s, then
// twice the one before, at most 30 s. The default three take 10 s in all:
// time for a server to restart (or a package to be upgraded) under them.
std::chrono::milliseconds RetryWait(unsigned retry);

// Whether error ended the file in a way that another try may not meet
// (TConnectionEnded that is not the server's lasting refusal, TConnectFailed,
// TRefused of kReasonBusy).
bool IsRetryable(const std::exception& error);

}  // namespace upload::client
