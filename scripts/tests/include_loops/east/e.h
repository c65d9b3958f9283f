#pragma once
#include "north/n.h"
