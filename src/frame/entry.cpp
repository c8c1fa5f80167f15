/*
 * Hands the arguments straight to tavro_main, which ends the process itself.
 */
#include "frame/main.h"

int main(int argc, char **argv)
{
    return tavro_main(argc, argv);
}
