// The runtime session layer: the session objects behind the quorvel_runtime_session_*
// exports (sync policy and automatic-sync state, the session runtime, its connections,
// open, status, statements and checkpoints). This file anchors the folder's library
// until its first source lands.
namespace quorvel::session {}
