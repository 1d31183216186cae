#include "fx_audio_source.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fx_input_shortfall.h"
#include "fx_input_stream.h"
#include "fx_options.h"
#include "fx_sndfile_error.h"

namespace klorfx {

namespace {

// Ogg reports INT64_MAX frames when the stream gives no total.
constexpr int64_t kUnknownLength = INT64_MAX / 2;

std::string logOf(SNDFILE* file) {
    std::vector<char> text(16384, '\0');
    sf_command(file, SFC_GET_LOG_INFO, text.data(), static_cast<int>(text.size()));
    text.back() = '\0';
    return text.data();
}

class SndfileSource : public AudioSource {
public:
    SndfileSource(std::unique_ptr<InputStream> stream, SNDFILE* file, StreamInfo info)
        : stream_(std::move(stream)), file_(file) {
        info_ = std::move(info);
    }
    // The file first: closing it may still read through the stream.
    ~SndfileSource() override { sf_close(file_); }

    Status read(float* buffer, size_t frames, size_t* got) override {
        *got = 0;
        if (ended_) return Status::success();
        const sf_count_t n = sf_readf_float(file_, buffer, static_cast<sf_count_t>(frames));
        const size_t read = n < 0 ? 0 : static_cast<size_t>(n);
        // A short read is the end only when nothing failed underneath.
        if (stream_ && stream_->error() != 0) {
            return Status::failure(kExitFailure, "read error in '" + info_.name + "': " + std::strerror(stream_->error()));
        }
        if (sf_error(file_) != SF_ERR_NO_ERROR) {
            // A FLAC stream cut short: the decoder loses sync and then
            // reports the end of the stream. What came before is good.
            if (!decoderReachedTheEnd()) {
                return Status::failure(kExitFailure, "read error in '" + info_.name + "': " + sndfileError(file_));
            }
            ended_ = true;
        }
        *got = read;
        framesRead_ += static_cast<int64_t>(read);
        return Status::success();
    }

    std::string shortfallWarning() const override {
        // Some containers log the shortfall at open, others while reading:
        // the log as it is now.
        Shortfall shortfall = shortfallFromLog(logOf(file_), info_.format, info_.channels);
        if ((info_.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG && stream_ && !oggStreamIsComplete(stream_->fd())) {
            shortfall.endsEarly = true;
        }
        // Containers that keep the header's count (FLAC, MPEG) report it
        // as the length; fewer frames came back.
        if (!shortfall.endsEarly && info_.frames > framesRead_ && info_.frames < kUnknownLength) {
            shortfall.endsEarly = true;
            shortfall.promised = info_.frames;
        }
        if (!shortfall.endsEarly || (shortfall.promised >= 0 && shortfall.promised <= framesRead_)) return "";
        return klorfx::shortfallWarning(info_.name, shortfall, framesRead_);
    }

private:
    bool decoderReachedTheEnd() const {
        return (info_.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC &&
               logOf(file_).find("DECODER_END_OF_STREAM") != std::string::npos;
    }

    std::unique_ptr<InputStream> stream_;  // null for a pipe or device, read by libsndfile itself
    SNDFILE* file_;
    int64_t framesRead_ = 0;
    bool ended_ = false;
};

// Raw native-endian floats from a stream: standard input, a FIFO, a
// character device. A pipe may deliver any number of bytes per read, so
// the bytes of a frame split across reads are kept until the frame is
// whole.
class RawStreamSource : public AudioSource {
public:
    RawStreamSource(int fd, bool ownsFd, std::string name, int channels, int rate) : fd_(fd), ownsFd_(ownsFd) {
        info_.name = std::move(name);
        info_.channels = channels;
        info_.sampleRate = rate;
        info_.frames = -1;
        info_.format = SF_FORMAT_RAW | SF_FORMAT_FLOAT;
    }
    ~RawStreamSource() override {
        if (ownsFd_) close(fd_);
    }

    Status read(float* buffer, size_t frames, size_t* got) override {
        const size_t frameBytes = sizeof(float) * static_cast<size_t>(info_.channels);
        const size_t wanted = frames * frameBytes;
        unsigned char* bytes = reinterpret_cast<unsigned char*>(buffer);
        size_t have = 0;
        while (have < wanted) {
            const ssize_t n = ::read(fd_, bytes + have, wanted - have);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                return Status::failure(kExitFailure, "read error on " + where() + ": " + std::strerror(errno));
            }
            if (n == 0) break;
            have += static_cast<size_t>(n);
        }
        if (have % frameBytes != 0) {
            return Status::failure(kExitInput, where() + " ended inside a frame (" +
                                                   std::to_string(have % frameBytes) +
                                                   " bytes left over; is --raw right?)");
        }
        *got = have / frameBytes;
        return Status::success();
    }

private:
    std::string where() const { return ownsFd_ ? "'" + info_.name + "'" : info_.name; }

    int fd_;
    bool ownsFd_;
};

}  // namespace

Status openSource(const std::string& path, bool raw, int rawChannels, int rawRate,
                  std::unique_ptr<AudioSource>* out) {
    if (path == kStdStream) {
        out->reset(new RawStreamSource(STDIN_FILENO, false, "standard input", rawChannels, rawRate));
        return Status::success();
    }

    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return Status::failure(kExitInput, "cannot open '" + path + "': " + std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) return Status::failure(kExitInput, "'" + path + "' is a directory");
    if (raw && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return Status::failure(kExitInput, "cannot open '" + path + "': " + std::strerror(errno));
        out->reset(new RawStreamSource(fd, true, path, rawChannels, rawRate));
        return Status::success();
    }

    SF_INFO info = {};
    if (raw) {
        info.format = SF_FORMAT_RAW | SF_FORMAT_FLOAT | SF_ENDIAN_CPU;
        info.channels = rawChannels;
        info.samplerate = rawRate;
        const size_t frameBytes = sizeof(float) * static_cast<size_t>(rawChannels);
        const size_t leftOver = static_cast<size_t>(st.st_size) % frameBytes;
        if (S_ISREG(st.st_mode) && leftOver != 0) {
            return Status::failure(kExitInput, "'" + path + "' ends inside a frame (" + std::to_string(leftOver) +
                                                   " bytes left over; is --raw right?)");
        }
    }
    // Regular files are read through a large buffer; anything else (a FIFO
    // named as IN) the way libsndfile reads pipes.
    std::unique_ptr<InputStream> stream;
    SNDFILE* file = nullptr;
    const int fd = S_ISREG(st.st_mode) ? open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (fd >= 0) {
        stream.reset(new InputStream(fd));
        file = sf_open_virtual(stream->io(), SFM_READ, &info, stream->user());
    }
    // Sound Designer II keeps its header in a resource fork found by name,
    // which only libsndfile's own I/O finds.
    if (file == nullptr) {
        stream.reset();
        file = sf_open(path.c_str(), SFM_READ, &info);
    }
    if (file == nullptr) {
        const std::string why = sndfileError(nullptr);
        if (access(path.c_str(), R_OK) != 0) {
            return Status::failure(kExitInput, "cannot open '" + path + "': " + std::strerror(errno));
        }
        return Status::failure(kExitInput, "'" + path + "' is not in an audio format libsndfile reads (" +
                                               why + ")");
    }
    if (info.channels < 1 || info.channels > kMaxChannels) {
        sf_close(file);
        return Status::failure(kExitInput, "'" + path + "' has " + std::to_string(info.channels) +
                                               " channels; klor-fx handles 1 to " +
                                               std::to_string(kMaxChannels));
    }

    StreamInfo described;
    described.name = path;
    described.channels = info.channels;
    described.sampleRate = info.samplerate;
    described.frames = info.frames;
    described.lengthKnown = stream && info.frames >= 0 && info.frames < kUnknownLength;
    described.format = info.format;
    out->reset(new SndfileSource(std::move(stream), file, described));
    return Status::success();
}

}  // namespace klorfx
