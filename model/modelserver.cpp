/*
 * Defines the one server reference that loading assigns and firing calls through.
 */
#include "model/modelserver.h"

ole::OleVariant ModelServer;
