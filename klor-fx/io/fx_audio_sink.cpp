/*
 * Turns interleaved float frames into audio output through one interface with three forms: a
 * libsndfile file, raw floats on stdout, or a counter that stores nothing. openFileSink resolves
 * the target and refuses a FIFO whose format cannot stream. It plans the format and limits,
 * creates the pending file, opens libsndfile over it, and hands all of that to a FileSink. Callers
 * write blocks, then call finish() to close and complete the output, then publish() to give it its
 * name. A sink dropped before finish() succeeds takes its pending file with it, and that file's
 * destructor removes it.
 */
#include "fx_audio_sink.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fx_formats.h"
#include "fx_output_limits.h"
#include "fx_output_stream.h"
#include "fx_output_target.h"
#include "fx_pending_file.h"
#include "fx_sample_quantiser.h"
#include "fx_sndfile_error.h"

namespace klorfx {

namespace {

// True for these four subtypes, which keep values beyond plus or minus 1; every other subtype
// counts as clipping. The answer sets clips_ and decides whether openSndfile asks libsndfile to
// clip.
bool storesBeyondFullScale(int format) {
    // Masking keeps only the encoding bits, so SF_FORMAT_WAV | SF_FORMAT_FLOAT tests as
    // SF_FORMAT_FLOAT whatever the container or endianness.
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE:
        case SF_FORMAT_VORBIS:
        case SF_FORMAT_OPUS:
            return true;
        default:
            return false;
    }
}

// libsndfile's own answer to "can this be written to a pipe": the format
// opened on a pipe of our own, before the real target is touched (opening
// a FIFO waits for its reader).
bool streamsWithoutSeeking(int format, int channels, int sampleRate) {
    int ends[2];
    // O_NONBLOCK makes a header that overfills the unread pipe fail instead of blocking forever.
    // O_CLOEXEC keeps the probe's descriptors out of any child process.
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    SF_INFO info = {};
    info.format = format;
    info.channels = channels;
    info.samplerate = sampleRate;
    // SF_FALSE tells libsndfile not to close the descriptor, so both ends are closed below in
    // every case.
    SNDFILE* file = sf_open_fd(ends[1], SFM_WRITE, &info, SF_FALSE);
    if (file != nullptr) sf_close(file);
    close(ends[0]);
    close(ends[1]);
    // Only whether opening succeeded matters; the pointer, already closed, is used as a flag and
    // never dereferenced.
    return file != nullptr;
}

Status cannotSeek(const std::string& path, int format) {
    return Status::failure(kExitOutput, "cannot write '" + path + "': it cannot seek, and " +
                                            describeFormat(format) +
                                            " needs to; choose a container that streams (au, flac, ogg, raw)");
}

// Writes through libsndfile into a PendingFile. It counts frames in info_, converts to integers
// when the encoding is integer PCM, and stops once the container's byte limit is near.
class FileSink : public AudioSink {
public:
    FileSink(std::unique_ptr<PendingFile> pending, std::unique_ptr<OutputStream> stream, SNDFILE* file,
             StreamInfo info, bool dither, int64_t byteLimit)
        : pending_(std::move(pending)),
          stream_(std::move(stream)),
          file_(file),
          quantiser_(integerBits(info.format), dither),
          byteLimit_(byteLimit) {
        // info_ and clips_ belong to AudioSink, so they are set in the body; a constructor's
        // initialiser list cannot name base members.
        info_ = std::move(info);
        clips_ = !storesBeyondFullScale(info_.format);
        integer_ = integerBits(info_.format) > 0;
        quantiser_.limitMagnitude(encodingCeiling(info_.format));
    }
    // The body closes file_ before any member is destroyed, so libsndfile's final writes still go
    // through stream_. Members then go in reverse order, so stream_ is destroyed before pending_,
    // which removes the temporary.
    ~FileSink() override {
        // finish() nulls file_ once it has closed it. The destructor therefore closes only a sink
        // left unfinished, or one whose finish() refused an empty output before closing.
        if (file_ != nullptr) sf_close(file_);
    }

    Status write(const float* frames, size_t count) override {
        // Frames times channels: 512 stereo frames are 1024 samples to convert.
        const size_t samples = count * static_cast<size_t>(info_.channels);
        sf_count_t n;
        if (integer_) {
            // The buffer grows to the largest block seen and is reused after that; it never
            // shrinks.
            if (integers_.size() < samples) integers_.resize(samples);
            quantiser_.convert(frames, integers_.data(), samples);
            n = sf_writef_int(file_, integers_.data(), static_cast<sf_count_t>(count));
        } else {
            n = sf_writef_float(file_, frames, static_cast<sf_count_t>(count));
        }
        // A short frame count or an error latched in the OutputStream both fail the write.
        // failed() prefers the stream's errno for the message.
        if (n != static_cast<sf_count_t>(count) || streamError() != 0) return failed(sndfileError(file_));
        info_.frames += n;
        // Checked only on the seekable path, where stream_ exists, and after the block has gone
        // out. Anything past the byte limit minus kHeaderReserve is refused, keeping room for the
        // final header.
        if (byteLimit_ > 0 && stream_ && stream_->tell() > byteLimit_ - kHeaderReserve) {
            return Status::failure(kExitOutput, sizeLimitMessage(info_.name, info_.format));
        }
        return Status::success();
    }

    Status finish() override {
        // The empty case is tested here because only now is the final frame count known.
        if (info_.frames == 0 && !emptyOutputReadable(info_.format, info_.channels, info_.sampleRate)) {
            return Status::failure(kExitOutput, "cannot write '" + info_.name + "': the input has no frames, and " +
                                                    describeFormat(info_.format) + " has no empty form");
        }
        // The close writes what encoders hold back and the final header;
        // its result does not carry a failed write, the stream does.
        const int syncError = sf_error(file_);
        const int closed = sf_close(file_);
        // Nulled before the results are checked, so a failing finish() does not lead the
        // destructor to close the file a second time.
        file_ = nullptr;
        if (syncError != SF_ERR_NO_ERROR) return failed(sf_error_number(syncError));
        if (closed != 0) return failed(sf_error_number(closed));
        // Flushed after sf_close, because the close writes the encoder's tail and the header
        // through this stream.
        if (stream_ && !stream_->flush()) return failed("");
        if (streamError() != 0) return failed("");
        // complete(), not publish(): the rename waits for publish(), so several outputs can all
        // complete before any takes its name.
        return pending_->complete();
    }

    Status publish() override { return pending_->publish(); }

private:
    // Zero on the pipe path, where libsndfile writes the descriptor itself and only its own error
    // text is available.
    int streamError() const { return stream_ ? stream_->error() : 0; }

    // The pending file goes with the sink: its destructor removes it.
    Status failed(const std::string& sndfileText) {
        const int error = streamError();
        // finish() passes an empty text where only the stream can explain the failure.
        const std::string why = error != 0 ? std::strerror(error) : sndfileText;
        return Status::failure(kExitOutput, "write error in '" + info_.name + "': " + why);
    }

    std::unique_ptr<PendingFile> pending_;
    std::unique_ptr<OutputStream> stream_;  // null when libsndfile writes a pipe itself
    SNDFILE* file_;
    SampleQuantiser quantiser_;
    int64_t byteLimit_;  // the container's, 0 for none
    bool integer_ = false;
    std::vector<int32_t> integers_;
};

// What a sink of raw native floats, not yet written to, reports.
StreamInfo rawFloatInfo(const char* name, int channels, int rate) {
    // frames starts at 0 and each write adds to it; the format marks raw 32-bit float.
    StreamInfo info;
    info.name = name;
    info.channels = channels;
    info.sampleRate = rate;
    info.frames = 0;
    info.format = SF_FORMAT_RAW | SF_FORMAT_FLOAT;
    return info;
}

// Writes through stdio's buffer and flushes in finish() without closing stdout; the final close
// and its error check are left to main. publish() keeps the base's success.
class StdoutSink : public AudioSink {
public:
    StdoutSink(int channels, int rate) { info_ = rawFloatInfo("standard output", channels, rate); }

    Status write(const float* frames, size_t count) override {
        const size_t samples = count * static_cast<size_t>(info_.channels);
        // fwrite counts samples, not frames; errno is read right after a short write.
        if (std::fwrite(frames, sizeof(float), samples, stdout) != samples) {
            return Status::failure(kExitOutput, std::string("write error on standard output: ") +
                                                    std::strerror(errno));
        }
        info_.frames += static_cast<int64_t>(count);
        return Status::success();
    }

    Status finish() override {
        if (std::fflush(stdout) != 0) {
            return Status::failure(kExitOutput, std::string("write error on standard output: ") +
                                                    std::strerror(errno));
        }
        return Status::success();
    }
};

// Counts the frames passed to it, so info().frames reports the length of a run that writes no
// audio.
class NullSink : public AudioSink {
public:
    NullSink(int channels, int rate) { info_ = rawFloatInfo("nowhere", channels, rate); }
    Status write(const float*, size_t count) override {
        info_.frames += static_cast<int64_t>(count);
        return Status::success();
    }
    Status finish() override { return Status::success(); }
};

}  // namespace

namespace {

// libsndfile on the pending file: through OutputStream where it can seek,
// on the descriptor itself where it cannot (a pipe, a terminal).
Status openSndfile(const std::string& path, const OutputTarget& target, PendingFile& pending, const OutputPlan& plan,
                   SF_INFO* info, std::unique_ptr<OutputStream>* stream, SNDFILE** file) {
    // lseek with SEEK_CUR fails on a descriptor that cannot seek, such as a pipe, and that choice
    // picks between the two libsndfile opening paths.
    if (lseek(pending.fd(), 0, SEEK_CUR) >= 0) {
        // The OutputStream writes through the pending file's descriptor; the PendingFile keeps it.
        stream->reset(new OutputStream(pending.fd()));
        *file = sf_open_virtual((*stream)->io(), SFM_WRITE, info, (*stream)->user());
    } else {
        // libsndfile knows which containers can be written without going
        // back, and writes those itself. A FIFO passed that check already.
        if (!target.fifo && !streamsWithoutSeeking(plan.format, info->channels, info->samplerate)) {
            return cannotSeek(path, plan.format);
        }
        *file = sf_open_fd(pending.fd(), SFM_WRITE, info, SF_FALSE);
    }
    if (*file == nullptr) {
        return Status::failure(kExitOutput, "cannot write '" + path + "': " + sndfileError(nullptr));
    }
    // With SFC_RF64_AUTO_DOWNGRADE, libsndfile writes a plain WAV when the output fits and RF64
    // only when it does not.
    if (plan.rf64Downgrade) sf_command(*file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    // Encoders that take floats but store fixed point (MPEG) would wrap
    // out-of-range values unless told to clip.
    if (integerBits(plan.format) == 0 && !storesBeyondFullScale(plan.format)) {
        // Asks libsndfile to clip out-of-range floats for the float-fed encodings that store fixed
        // point.
        sf_command(*file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    }
    return Status::success();
}

}  // namespace

// Every refusal before PendingFile::create returns without any file appearing: the FIFO probe,
// which must run before the FIFO is opened, and the format and limit plan.
Status openFileSink(const std::string& path, int format, int channels, int sampleRate, bool dither, int64_t frames,
                    std::unique_ptr<AudioSink>* out) {
    OutputTarget target;
    Status status = resolveOutputTarget(path, &target);
    if (!status.ok()) return status;
    if (target.fifo && !streamsWithoutSeeking(format, channels, sampleRate)) return cannotSeek(path, format);
    OutputPlan plan;
    status = planOutput(path, format, channels, sampleRate, frames, &plan);
    if (!status.ok()) return status;

    std::unique_ptr<PendingFile> pending;
    status = PendingFile::create(path, target, &pending);
    if (!status.ok()) return status;

    SF_INFO info = {};
    info.format = plan.format;
    info.channels = channels;
    info.samplerate = sampleRate;
    SNDFILE* file = nullptr;
    std::unique_ptr<OutputStream> stream;
    status = openSndfile(path, target, *pending, plan, &info, &stream, &file);
    // A failure here drops pending and stream, and the pending file's destructor removes the
    // temporary.
    if (!status.ok()) return status;

    StreamInfo described;
    described.name = path;
    described.channels = channels;
    described.sampleRate = sampleRate;
    described.frames = 0;
    // A WAV that may become RF64 is still described as asked for.
    described.format = plan.rf64Downgrade ? format : plan.format;
    // The byte limit comes from plan.format, the format actually written, which can differ from
    // the described format.
    out->reset(new FileSink(std::move(pending), std::move(stream), file, described, dither,
                            containerByteLimit(plan.format)));
    return Status::success();
}

std::unique_ptr<AudioSink> openStdoutSink(int channels, int sampleRate) {
    return std::unique_ptr<AudioSink>(new StdoutSink(channels, sampleRate));
}

std::unique_ptr<AudioSink> openNullSink(int channels, int sampleRate) {
    return std::unique_ptr<AudioSink>(new NullSink(channels, sampleRate));
}

}  // namespace klorfx
