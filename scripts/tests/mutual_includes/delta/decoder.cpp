#include "delta/decoder.h"
#include "delta/reader.h"
