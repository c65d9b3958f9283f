#pragma once
#include "delta/decoder.h"
