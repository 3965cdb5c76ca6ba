// The seek layer, as everything above it sees it: decoding runs (run.h),
// the member scan that records seek points into a scan file (scan.h), also
// on several threads (parallel_scan.h), the seek points read back from it
// (seek_points.h), OMZ files of both formats read and appended to
// (omz_file.h) and rewritten with fewer sections or points (omz_edit.h),
// OMZ 2 sections made from seek points (omz2_build.h), and whole OMZ files
// made from an archive (create.h). The engine below is reached only through
// here.
#pragma once

#include "seek/create.h"
#include "seek/omz2_build.h"
#include "seek/omz_edit.h"
#include "seek/omz_file.h"
#include "seek/parallel_scan.h"
#include "seek/record.h"
#include "seek/run.h"
#include "seek/scan.h"
#include "seek/seek_info.h"
#include "seek/seek_points.h"
#include "seek/work_folder.h"
