// The single-instance hand-over of the model build. On Windows the framework
// passes a second launch's command line to the running instance, one
// instance per user session; its Linux code has no way to deliver the
// command line and locks one instance per machine (a file in /var/tmp), so
// the model's program does both itself, per user and display: the user's
// runtime folder and the X display stand for the Windows session.
#pragma once

#include <functional>
#include <string>

namespace nodral::handover {

// Longest command line taken (Windows allows 32767 characters), and how long
// a connected launch may take to send it.
inline constexpr size_t kMaxCommandLine = 32768;
inline constexpr int kReceiveMilliseconds = 2000;

// $XDG_RUNTIME_DIR/nodral/NodralPan@<display> (/tmp/nodral-<uid>/... without
// a runtime folder).
std::string SocketPath();

// Hands the command line to a running instance; true when one took it (this
// process then ends).
bool SendToRunningInstance(const std::string& commandLine);

// Makes this process the session's instance: true once it holds the
// session's lock (kept until the process ends) and listens for later
// launches. False while another process holds it.
bool Claim();

// Serves later launches until Stop: each command line goes to `deliver`,
// called on a thread of the server's (the caller posts it on). A peer that
// sends more than kMaxCommandLine bytes, or stays silent past
// kReceiveMilliseconds, is dropped.
bool Start(std::function<void(const std::string&)> deliver);
void Stop();

}  // namespace nodral::handover
