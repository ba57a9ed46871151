/*
 * Decides whether a failed upload is worth another try and how long to wait before it.
 */
#include "client/Retry.h"

#include <algorithm>

#include "client/ClientConnection.h"
#include "client/Refusal.h"
#include "upload/session/Packet.h"

namespace upload::client {

std::chrono::milliseconds RetryWait(unsigned retry) {
  using std::chrono::seconds;
  constexpr seconds kFirst[] = {seconds(1), seconds(3), seconds(6)};
  constexpr seconds kLongest{30};
  if (retry == 0) return {};
  if (retry <= std::size(kFirst)) return kFirst[retry - 1];
  seconds wait = kFirst[std::size(kFirst) - 1];
  // Doubling stops once the cap is passed, so a huge retry number cannot overflow: retry 4 waits
  // 12 s, 5 waits 24 s, 6 reaches 48 s and is cut to 30 s.
  for (unsigned i = std::size(kFirst); i < retry && wait < kLongest; ++i) wait *= 2;
  return std::min(wait, kLongest);
}

// The dynamic type decides, so pass the caught exception by reference.
bool IsRetryable(const std::exception& error) {
  if (const auto* ended = dynamic_cast<const TConnectionEnded*>(&error)) return !ended->Lasting();
  // The server's check could not be had now: it says to try again later.
  if (const auto* refused = dynamic_cast<const TRefused*>(&error))
    return refused->Reason() == kReasonBusy;
  return dynamic_cast<const TConnectFailed*>(&error) != nullptr;
}

}  // namespace upload::client
