#pragma once
#include "ring/hull.h"
