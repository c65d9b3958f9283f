#pragma once
#include "ring/sail.h"
#include "ring/boom.h"
