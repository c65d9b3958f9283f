#pragma once
#include "east/e.h"
