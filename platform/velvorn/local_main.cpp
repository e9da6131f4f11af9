// The model server as a program of its own: the same object as the plugin's,
// served to the one client that started it (see ole/local/local_server.h). A crash,
// a leak or a hang here stays in this process.

#include <new>

#include "ole/local/local_server.h"
#include "velvorn/server_object.h"

int main(int argc, char** argv) {
  velvorn::ServerObject* server = new (std::nothrow) velvorn::ServerObject();
  if (!server) return 1;
  return ole::ServeLocalObject(argc, argv, server);
}
