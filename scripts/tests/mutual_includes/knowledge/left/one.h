#pragma once
#include "knowledge/left/two.h"
