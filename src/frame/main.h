#pragma once

// Program entry: start-up, run-mode choice and dispatch. Never returns normally.
int tavro_main(int argc, char **argv);
