// Placeholder until the command language lands.
#include "server.h"

serv *server_init(int, const char *, int, int, void *, serv_connect_fn, serv_disconnect_fn, serv_input_fn)
{
    return nullptr;
}
