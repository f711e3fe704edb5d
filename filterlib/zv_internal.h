/*
 * zv_internal.h - the filter library's own helpers, for its modules only.
 * What the library shares with the other programs (the bounded text
 * builder, the number reader, the path table) lives in zvplatform.h; the
 * public interface is zvfilter.h.
 */
#ifndef ZV_INTERNAL_H
#define ZV_INTERNAL_H

#include "zvplatform.h"

#endif /* ZV_INTERNAL_H */
