#pragma once
#include "pairs/one.h"
#include "pairs/three.h"
