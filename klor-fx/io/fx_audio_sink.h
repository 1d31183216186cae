// Where klor-fx writes audio: a file in any format libsndfile writes (made
// complete under a temporary name, then renamed; a device or FIFO written
// in place), raw 32-bit floats on standard output, or nowhere (a
// picture-only run).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fx_audio_source.h"
#include "fx_status.h"

namespace klorfx {

class AudioSink {
public:
    virtual ~AudioSink() = default;
    const StreamInfo& info() const { return info_; }

    // True when samples beyond full scale (|x| > 1) cannot be stored and
    // are clipped to it: integer PCM and the other fixed-point encodings.
    bool clips() const { return clips_; }

    // Interleaved frames of info().channels samples. A failing write is
    // kExitOutput; the pending output is then discarded.
    virtual Status write(const float* frames, size_t count) = 0;

    // Completes the output, not yet under its name. kExitOutput when
    // anything on the way failed, the last bytes of an encoder, the flush
    // to the disk and the close included.
    virtual Status finish() = 0;
    // After finish(): the output takes its name (see PendingFile), so that
    // a run can complete every output before it publishes any.
    virtual Status publish() { return Status::success(); }

protected:
    StreamInfo info_;
    bool clips_ = false;
};

// A file (or device, or FIFO, or open descriptor) at `path` with
// libsndfile format word `format` (see chooseOutputFormat) and `frames`
// frames to come (-1 when unknown). Integer encodings get integers
// converted by SampleQuantiser, clipped to what the encoding holds, with
// TPDF dither when `dither` is set and the encoding has 16 bits or fewer.
// A target that cannot seek takes only the containers libsndfile streams
// (AU, FLAC, Ogg, raw, ...); the others are refused before anything is
// written, as are a rate, an empty output or a length the container
// cannot hold (fx_output_limits.h).
Status openFileSink(const std::string& path, int format, int channels, int sampleRate, bool dither,
                    int64_t frames, std::unique_ptr<AudioSink>* out);

// Raw native-endian 32-bit float frames on standard output.
std::unique_ptr<AudioSink> openStdoutSink(int channels, int sampleRate);

// Accepts and drops everything.
std::unique_ptr<AudioSink> openNullSink(int channels, int sampleRate);

}  // namespace klorfx
