/*
 * Answers, before any output is written, whether a format can hold this output. roundTrip writes
 * silence into a MemoryFile and reads it back to compare the rate. emptyOutputReadable does the
 * same with no frames. planOutput runs these checks first, then compares a known byte count with
 * containerByteLimit, and may switch a WAV to RF64. sizeLimitMessage serves outputs that reach the
 * limit while being written.
 */
#include "fx_output_limits.h"

#include <sndfile.h>

#include <vector>

#include "fx_formats.h"
#include "fx_memory_file.h"

namespace klorfx {

namespace {

// Minus one, these are the largest sizes a 32-bit unsigned and a 32-bit signed length can state:
// 4294967295 and 2147483647 bytes.
constexpr int64_t kFourGiB = int64_t(1) << 32;
constexpr int64_t kTwoGiB = int64_t(1) << 31;

enum class RoundTrip { WriteFails, ReadFails, Ok };

// Writes `frames` frames of silence in `format` into memory and reads the
// result back. *rate gets the rate read.
RoundTrip roundTrip(int format, int channels, int sampleRate, int frames, int* rate) {
    MemoryFile memory;
    SF_INFO info = {};
    info.format = format;
    info.channels = channels;
    info.samplerate = sampleRate;
    SNDFILE* file = sf_open_virtual(memory.io(), SFM_WRITE, &info, memory.user());
    if (file == nullptr) return RoundTrip::WriteFails;
    const std::vector<float> silence(static_cast<size_t>(frames * channels), 0.0f);
    const bool written = sf_writef_float(file, silence.data(), frames) == frames;
    // A failed close counts as a failed write, since the header goes out inside sf_close().
    if (sf_close(file) != 0 || !written) return RoundTrip::WriteFails;
    memory.rewind();
    SF_INFO back = {};
    // Raw has no header, so the reader needs the format, channels and rate given. A raw probe
    // therefore always reads back the rate it wrote.
    if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RAW) back = info;
    file = sf_open_virtual(memory.io(), SFM_READ, &back, memory.user());
    if (file == nullptr) return RoundTrip::ReadFails;
    sf_close(file);
    *rate = back.samplerate;
    return RoundTrip::Ok;
}

// Bytes per frame of the encodings whose frames are a fixed size; 0 for
// the compressed ones.
int64_t frameBytes(int format, int channels) {
    // For example, 24-bit stereo gives 3 * 2 = 6 bytes per frame.
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW:
            return channels;
        case SF_FORMAT_PCM_16:
            return 2 * channels;
        case SF_FORMAT_PCM_24:
            return 3 * channels;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
            return 4 * channels;
        case SF_FORMAT_DOUBLE:
            return 8 * channels;
        default:
            return 0;
    }
}

bool isWave(int format) {
    const int major = format & SF_FORMAT_TYPEMASK;
    return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX;
}

Status refuse(const std::string& name, const std::string& why) {
    return Status::failure(kExitOutput, "cannot write '" + name + "': " + why);
}

}  // namespace

int64_t containerByteLimit(int format) {
    switch (format & SF_FORMAT_TYPEMASK) {
        case SF_FORMAT_AU:
        case SF_FORMAT_CAF:
        case SF_FORMAT_W64:
        case SF_FORMAT_RF64:
        case SF_FORMAT_FLAC:
        case SF_FORMAT_OGG:
        case SF_FORMAT_MPEG:
        case SF_FORMAT_RAW:
            return 0;
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX:
        case SF_FORMAT_AIFF:
            return kFourGiB - 1;
        default:
            return kTwoGiB - 1;
    }
}

std::string sizeLimitMessage(const std::string& name, int format) {
    const int64_t limit = containerByteLimit(format);
    // Only two limits reach this message: 4 GiB - 1 prints "4", and any other limit prints "2".
    return "cannot write '" + name + "': " + describeContainer(format) + " holds at most " +
           (limit >= kFourGiB - 1 ? "4" : "2") + " GiB; choose caf, w64 or rf64 for longer outputs";
}

bool emptyOutputReadable(int format, int channels, int sampleRate) {
    int rate = 0;
    return roundTrip(format, channels, sampleRate, 0, &rate) == RoundTrip::Ok;
}

Status planOutput(const std::string& name, int format, int channels, int sampleRate, int64_t frames,
                  OutputPlan* plan) {
    // The codecs (Vorbis, Opus, MPEG) take only the rates their format
    // check accepts and store them as given; the probe is for headers.
    const int major = format & SF_FORMAT_TYPEMASK;
    int rate = 0;
    // Ogg and MPEG skip the probe. WriteFails matches neither refusal below, so they go on to the
    // later checks.
    const RoundTrip trip = major == SF_FORMAT_OGG || major == SF_FORMAT_MPEG
                               ? RoundTrip::WriteFails
                               : roundTrip(format, channels, sampleRate, 1, &rate);
    // Sound Designer II keeps its header in a resource fork, which a file
    // written through a descriptor never gets.
    if (trip == RoundTrip::ReadFails) {
        return refuse(name, describeFormat(format) + " written here would not read back; choose another container");
    }
    if (trip == RoundTrip::Ok && rate != sampleRate) {
        return refuse(name, describeContainer(format) + " cannot hold a sample rate of " +
                                std::to_string(sampleRate) + " Hz");
    }
    // This runs only when the input is known to be empty; -1, meaning unknown, skips it.
    if (frames == 0 && !emptyOutputReadable(format, channels, sampleRate)) {
        return refuse(name, "the input has no frames, and " + describeFormat(format) + " has no empty form");
    }
    plan->format = format;
    plan->rf64Downgrade = false;
    const int64_t limit = containerByteLimit(format);
    if (limit == 0) return Status::success();
    // For example, a 16-bit stereo WAV of 1e9 frames is 4e9 bytes, which is more than 4294967295 -
    // 1048576, so it does not fit. An unknown length gives -1, and a compressed encoding gives 0
    // bytes per frame; neither ever fits here.
    const int64_t bytes = frames >= 0 ? frames * frameBytes(format, channels) : -1;
    const bool fits = bytes >= 0 && frameBytes(format, channels) > 0 && bytes <= limit - kHeaderReserve;
    if (fits) return Status::success();
    // The encoding and endianness are kept and only the container changes, so a PCM_24 WAV becomes
    // a PCM_24 RF64.
    const int rf64 = SF_FORMAT_RF64 | (format & (SF_FORMAT_SUBMASK | SF_FORMAT_ENDMASK));
    SF_INFO probe = {};
    probe.format = rf64;
    probe.channels = channels;
    probe.samplerate = sampleRate;
    // Only WAV and WAVEX switch, and only with an encoding RF64 accepts. When the length is
    // unknown, the downgrade flag keeps the file a plain WAV while it fits.
    if (isWave(format) && sf_format_check(&probe)) {
        plan->format = rf64;
        plan->rf64Downgrade = frames < 0;
        return Status::success();
    }
    // Compressed encodings and streams: the size is watched while writing.
    if (bytes > limit - kHeaderReserve && frameBytes(format, channels) > 0) {
        return Status::failure(kExitOutput, sizeLimitMessage(name, format));
    }
    return Status::success();
}

}  // namespace klorfx
