// The seek layer, as everything above it sees it: decoding runs (run.h),
// the member scan that records seek points into a scan file (scan.h), also
// on several threads (parallel_scan.h), the seek points read back from it
// (seek_points.h), and OMZ files read and appended to (omz_file.h). The
// engine below is reached only through here.
#pragma once

#include "seek/omz_file.h"
#include "seek/parallel_scan.h"
#include "seek/record.h"
#include "seek/run.h"
#include "seek/scan.h"
#include "seek/seek_points.h"
