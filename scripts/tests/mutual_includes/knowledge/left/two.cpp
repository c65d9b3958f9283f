#include "knowledge/left/two.h"
#include "knowledge/left/one.h"
