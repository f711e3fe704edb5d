// Not written yet.
#include "zvfilter.h"
