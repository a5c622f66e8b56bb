#pragma once
// TSString lives with its allocator; this header is the short name to include.
#include "TSStdAllocator.h"
