#include "north/n.h"
#include "west/w.h"
