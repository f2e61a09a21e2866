// Internals of the header module shared with the header conversions.
#pragma once

#include "zuna/header.h"

// src's reference header duplicated with storage of its own, as copy_header
// duplicates it; null when there is none.
header *copy_refhd(const header *src);
