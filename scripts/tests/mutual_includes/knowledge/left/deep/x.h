#pragma once
#include "knowledge/right/r.h"
