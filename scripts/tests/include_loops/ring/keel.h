#pragma once
#include "ring/apex.h"
