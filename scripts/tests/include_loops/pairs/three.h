#pragma once
#include "pairs/two.h"
