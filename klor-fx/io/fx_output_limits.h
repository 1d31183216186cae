// What a container can hold, asked before a byte of the output is written
// (and, for the size, checked again while writing):
//
//   sample rate   the rate written into a tiny file in memory and read
//                 back; a container that stores it another way (AIFF keeps
//                 an 80-bit float and turns 2147483647 Hz into 800 MHz)
//                 is refused
//   read back     a container whose file, written through a descriptor,
//                 libsndfile cannot read (Sound Designer II, whose header
//                 lives in a resource fork) is refused
//   empty         an output of no frames must still read back as a file
//                 (libsndfile writes no FLAC at all and an Opus stream
//                 without its end): refused instead
//   size          WAV, WAVEX and AIFF hold at most 4 GiB (32-bit sizes);
//                 the rarer containers with 32-bit headers (MAT, PAF, SVX,
//                 NIST, VOC, IRCAM, AVR, HTK, SDS, SD2, WVE, XI, MPC2K,
//                 PVF) at most 2 GiB. AU, CAF, W64, RF64, FLAC, Ogg, MPEG
//                 and raw have no such limit. A WAV that may pass 4 GiB
//                 is written as RF64 instead: when its length is known and
//                 too large, plainly; when it is not known (a stream), with
//                 libsndfile's automatic downgrade, which keeps it a plain
//                 WAV (with a reserved "JUNK" chunk) while it fits.
#pragma once

#include <cstdint>
#include <string>

#include "fx_status.h"

namespace klorfx {

// Bytes of the whole output file a container may take; 0 for no limit.
// Headers and trailing chunks are kept below it by kHeaderReserve.
int64_t containerByteLimit(int format);
constexpr int64_t kHeaderReserve = 1 << 20;

// The output's format word and how it is to be written, from the chosen
// format and what is known of the input. `frames` is -1 when unknown.
struct OutputPlan {
    int format = 0;
    bool rf64Downgrade = false;  // RF64 that stays a WAV while it fits
};

// kExitOutput, before anything is written, for a rate the container
// cannot hold, an empty output it cannot hold, or a known length past its
// limit (with the containers that have none named).
Status planOutput(const std::string& name, int format, int channels, int sampleRate, int64_t frames,
                  OutputPlan* plan);

// The message for an output that reached its container's limit while
// being written.
std::string sizeLimitMessage(const std::string& name, int format);

// True when a file of `format` with no frames reads back.
bool emptyOutputReadable(int format, int channels, int sampleRate);

}  // namespace klorfx
