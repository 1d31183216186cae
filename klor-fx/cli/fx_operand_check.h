// The checks on IN, OUT and --plot that need the file system, made before
// anything is opened for writing: no spelling of the input as an output
// (same device and inode, links followed) can replace it, and --plot never
// overwrites the audio or a file that is not a picture.
#pragma once

#include "fx_options.h"
#include "fx_status.h"

namespace klorfx {

// kExitUsage with one line naming the conflict.
Status checkOperands(const Options& options);

// The summary's destination: standard error when standard output carries
// the audio or the picture (OUT or --plot is '-', or names standard output
// itself, such as /dev/stdout).
bool standardOutputCarriesData(const Options& options);

}  // namespace klorfx
