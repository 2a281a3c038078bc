#pragma once
// The one reset of the server's state.

// Every record of the server's state a fresh one, the log closed: the settings, the request being
// handled, the connections' bookkeeping, the screen and the log. Each test fixture calls it before
// and after its test.
void reset_server_state();
