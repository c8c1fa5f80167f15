// The frame's signal handlers (installed by the program entry).
#pragma once

void sigusr1_handler(int);
void sigusr2_handler(int); // the receiver's end
void sigterm_handler(int); // SIGINT, SIGHUP, SIGTERM
