#include "knowledge/left/deep/x.h"
#include "knowledge/right/r.h"
