// A LADSPA host for the tests: the built object opened with dlopen, its
// descriptors walked through ladspa_descriptor, and an instance driven the
// way sox, ffmpeg and GStreamer drive one (instantiate, connect every port,
// optionally activate, run blocks, cleanup).
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <ladspa.h>

#include <cmath>
#include <string>
#include <vector>

namespace ladspatest {

constexpr unsigned long kRate = 48000;

// One dlopen of an object file, closed on destruction.
class LadspaLibrary {
public:
    explicit LadspaLibrary(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) {
            error_ = dlerror();
            return;
        }
        entry_ = reinterpret_cast<LADSPA_Descriptor_Function>(dlsym(handle_, "ladspa_descriptor"));
        if (entry_ == nullptr) error_ = "no ladspa_descriptor";
    }
    ~LadspaLibrary() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    LadspaLibrary(const LadspaLibrary&) = delete;
    LadspaLibrary& operator=(const LadspaLibrary&) = delete;

    bool ok() const { return entry_ != nullptr; }
    const std::string& error() const { return error_; }

    // Every descriptor, as a host counts them: up to the first null.
    std::vector<const LADSPA_Descriptor*> descriptors() const {
        std::vector<const LADSPA_Descriptor*> all;
        for (unsigned long i = 0; entry_ != nullptr && i < 64; ++i) {
            const LADSPA_Descriptor* d = entry_(i);
            if (d == nullptr) break;
            all.push_back(d);
        }
        return all;
    }

    const LADSPA_Descriptor* byLabel(const std::string& label) const {
        for (const LADSPA_Descriptor* d : descriptors()) {
            if (label == d->Label) return d;
        }
        return nullptr;
    }

private:
    void* handle_;
    LADSPA_Descriptor_Function entry_ = nullptr;
    std::string error_;
};

// The default a host derives from a port's hint, by LADSPA's rules (the
// middle of a linear range is the plain mean); NaN when the hint has none.
inline float defaultOf(const LADSPA_PortRangeHint& hint) {
    const LADSPA_PortRangeHintDescriptor h = hint.HintDescriptor;
    const float lo = hint.LowerBound, hi = hint.UpperBound;
    const bool log = LADSPA_IS_HINT_LOGARITHMIC(h);
    const auto between = [&](float share) {
        return log ? std::exp(std::log(lo) * (1 - share) + std::log(hi) * share) : lo * (1 - share) + hi * share;
    };
    if (LADSPA_IS_HINT_DEFAULT_MINIMUM(h)) return lo;
    if (LADSPA_IS_HINT_DEFAULT_LOW(h)) return between(0.25f);
    if (LADSPA_IS_HINT_DEFAULT_MIDDLE(h)) return between(0.5f);
    if (LADSPA_IS_HINT_DEFAULT_HIGH(h)) return between(0.75f);
    if (LADSPA_IS_HINT_DEFAULT_MAXIMUM(h)) return hi;
    if (LADSPA_IS_HINT_DEFAULT_0(h)) return 0.0f;
    if (LADSPA_IS_HINT_DEFAULT_1(h)) return 1.0f;
    if (LADSPA_IS_HINT_DEFAULT_100(h)) return 100.0f;
    if (LADSPA_IS_HINT_DEFAULT_440(h)) return 440.0f;
    return NAN;
}

// An instance with its control values held here, every input control set
// to its hinted default at construction; audio is connected per run.
class LadspaInstance {
public:
    LadspaInstance(const LADSPA_Descriptor* d, unsigned long rate = kRate)
        : d_(d), handle_(d->instantiate(d, rate)), controls_(d->PortCount, 0.0f) {
        for (unsigned long p = 0; p < d->PortCount; ++p) {
            if (LADSPA_IS_PORT_CONTROL(d->PortDescriptors[p])) {
                if (LADSPA_IS_PORT_INPUT(d->PortDescriptors[p])) controls_[p] = defaultOf(d->PortRangeHints[p]);
                if (handle_ != nullptr) d->connect_port(handle_, p, &controls_[p]);
            }
        }
    }
    ~LadspaInstance() {
        if (handle_ != nullptr) d_->cleanup(handle_);
    }
    LadspaInstance(const LadspaInstance&) = delete;
    LadspaInstance& operator=(const LadspaInstance&) = delete;

    bool ok() const { return handle_ != nullptr; }
    LADSPA_Handle handle() const { return handle_; }

    // The port named `name`; fails the test when there is none.
    unsigned long port(const std::string& name) const {
        for (unsigned long p = 0; p < d_->PortCount; ++p) {
            if (name == d_->PortNames[p]) return p;
        }
        ADD_FAILURE() << "no port " << name;
        return 0;
    }
    float& control(const std::string& name) { return controls_[port(name)]; }

    // Audio ports in index order: inputs, then outputs, one per channel.
    // Allocates nothing (the real-time test calls it while counting).
    void connectAudio(float* const* ins, float* const* outs) {
        size_t in = 0, out = 0;
        for (unsigned long p = 0; p < d_->PortCount; ++p) {
            const LADSPA_PortDescriptor kind = d_->PortDescriptors[p];
            if (!LADSPA_IS_PORT_AUDIO(kind)) continue;
            d_->connect_port(handle_, p, LADSPA_IS_PORT_INPUT(kind) ? ins[in++] : outs[out++]);
        }
    }
    void connectAudio(const std::vector<float*>& ins, const std::vector<float*>& outs) {
        connectAudio(ins.data(), outs.data());
    }
    void activate() { d_->activate(handle_); }
    void run(unsigned long frames) { d_->run(handle_, frames); }

    // Runs `in` (one vector per channel) through in blocks of `block`
    // frames, the last one shorter, into separate output buffers.
    std::vector<std::vector<float>> stream(const std::vector<std::vector<float>>& in, size_t block) {
        std::vector<std::vector<float>> out(in.size(), std::vector<float>(in[0].size()));
        for (size_t at = 0; at < in[0].size(); at += block) {
            std::vector<float*> ins, outs;
            for (size_t c = 0; c < in.size(); ++c) {
                ins.push_back(const_cast<float*>(&in[c][at]));
                outs.push_back(&out[c][at]);
            }
            connectAudio(ins, outs);
            run(std::min(block, in[0].size() - at));
        }
        return out;
    }

private:
    const LADSPA_Descriptor* d_;
    LADSPA_Handle handle_;
    std::vector<float> controls_;  // one slot per port; audio slots unused
};

}  // namespace ladspatest
