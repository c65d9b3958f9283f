#pragma once
#include "ring/port.h"
