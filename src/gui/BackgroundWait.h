// Runs a blocking step (a request to a service, connections to a news server) on a thread of its
// own while the GUI thread goes on handling events, and returns when the step has ended: the caller
// reads like a plain call, and the window keeps painting meanwhile. The caller keeps the person
// from starting anything else in the meantime.
#pragma once

#include <functional>

namespace tarvik {

// Exceptions of `step` are thrown again on the calling thread. Call from the GUI thread only.
void RunWhileEventsGoOn(const std::function<void()>& step);

} // namespace tarvik
