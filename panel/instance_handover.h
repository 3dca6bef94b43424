// The single-instance hand-over of the model build. On Windows the framework
// passes a second launch's command line to the running instance; its Linux
// code takes the instance lock but has no way to deliver the command line,
// so the model's program carries it over a Unix-domain socket of its own.
#pragma once

#include <functional>
#include <string>

namespace nodral::handover {

// $XDG_RUNTIME_DIR/nodral/NodralPan (or /tmp/nodral-<uid>/NodralPan).
std::string SocketPath();

// Hands the command line to a running instance; true when one took it (this
// process then ends).
bool SendToRunningInstance(const std::string& commandLine);

// Serves later launches until Stop: each command line goes to `deliver`,
// called on a thread of the server's (the caller posts it on).
bool Start(std::function<void(const std::string&)> deliver);
void Stop();

}  // namespace nodral::handover
