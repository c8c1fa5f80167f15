#pragma once

// Program entry: start-up, run-mode choice and dispatch. Never returns normally.
int tavro_main(int argc, char **argv);

// Classifies the client's path arguments and starts the peer. Returns the
// exit code, or -1 when the client failed to start.
int launch_client(int argc, char **argv);
