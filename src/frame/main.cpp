#include "frame/main.h"
#include "output/log.h"

int tavro_main(int, char **)
{
    emit_msg(MC_ERROR, "tavro: not built yet\n");
    return 4;
}
