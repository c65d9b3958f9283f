#include "gamma/g.h"
