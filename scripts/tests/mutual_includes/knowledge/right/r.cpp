#include "knowledge/right/r.h"
#include "knowledge/left/one.h"
