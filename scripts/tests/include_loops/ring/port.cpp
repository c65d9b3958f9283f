#include "ring/port.h"
#include "ring/keel.h"
