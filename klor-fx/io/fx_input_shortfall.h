// How klor-fx tells that an input container ended before its header said
// it would. libsndfile reads such files up to their end, but reports the
// shortfall differently per container:
//
//   FLAC, MPEG           frames in the header; fewer frames come back
//   WAV, W64, AU         the data size in the header, corrected in the
//                        log: "data : 192000 (should be 115182)"
//   AIFF                 "Frame count read from 'COMM' chunk (48000) ..."
//   RF64                 "... does not match value from 'ds64' chunk of 48000."
//   Ogg (Vorbis, Opus)   no total, and the log's "File ended unexpectedly"
//                        shows up for whole files too; the last page's
//                        end-of-stream flag tells instead
#pragma once

#include <cstdint>
#include <string>

namespace klorfx {

struct Shortfall {
    bool endsEarly = false;
    int64_t promised = -1;  // frames the header promised; -1 when it gives no number
};

// From libsndfile's log of an opened file (SFC_GET_LOG_INFO), its format
// word, channel count and the frame count it reports.
Shortfall shortfallFromLog(const std::string& log, int format, int channels);

// False when the last Ogg page in the regular file open as `fd` lacks the
// end-of-stream flag (header byte 5, bit 2): the stream was cut off. Reads
// with pread, so the descriptor's offset is untouched; `fd` stays open.
bool oggStreamIsComplete(int fd);

// The one-line warning, e.g. "'in.wav' ends early: its header promises
// 48000 frames, 28795 were read".
std::string shortfallWarning(const std::string& name, const Shortfall& shortfall, int64_t framesRead);

}  // namespace klorfx
