#pragma once
// The server end of a local server: a program that serves one automation
// object to the client that started it (see ole/wire.h for the connection).
//
//   int main(int argc, char** argv) {
//     IDispatch* object = CreateTheObject();
//     return ole::ServeLocalObject(argc, argv, object);  // takes the reference
//   }
//
// The client starts the program with its end of a socket pair as fd 3 and
// "--automation-peer-fd 3" on the command line. Calls are answered one at a
// time on the calling thread. When the client releases the object, or dies,
// the connection closes: the object is released and the function returns 0.
// A program started any other way writes a usage line and returns 2.

#include "ole/abi.h"

namespace ole {

int ServeLocalObject(int argc, char** argv, IDispatch* object);

// Serves `object` over one connection already open on `fd` (the server end of
// a Unix socket whose peer is a process of this user), until it closes;
// releases the object and closes fd. 0 when the peer closed the connection, 1
// when it could not be served.
int ServeLocalConnection(int fd, IDispatch* object);

}  // namespace ole
