// A port for a test's listener to bind by number (a setting names it), free
// on every local IPv4 address when it is chosen. It lies below the range the
// kernel hands out to outgoing connections, so that none of the connections
// other tests open meanwhile takes it between the choice and the bind. Plain
// function; any thread.
#pragma once

namespace testing_support {

// Throws when no port is free there.
int FreePort();

}  // namespace testing_support
