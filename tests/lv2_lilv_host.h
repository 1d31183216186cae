// A small LV2 host on lilv for the tests: loads only the build tree's bundle,
// offers urid:map and (optionally) the maximum block length, connects every
// port and runs a signal through the stereo or the mono plug-in in blocks of
// a chosen size, with the audio ports sharing buffers as a host may.
#pragma once

#include <gtest/gtest.h>
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "lv2_test_support.h"

namespace lv2test {

class UridMap {
public:
    UridMap() {
        feature_.URI = LV2_URID__map;
        feature_.data = &map_;
        map_.handle = this;
        map_.map = &UridMap::map;
    }
    UridMap(const UridMap&) = delete;
    UridMap& operator=(const UridMap&) = delete;

    LV2_URID id(const char* uri) { return map(this, uri); }
    const LV2_Feature* feature() const { return &feature_; }
    LV2_URID_Map* lv2Map() { return &map_; }

private:
    static LV2_URID map(LV2_URID_Map_Handle handle, const char* uri) {
        auto* self = static_cast<UridMap*>(handle);
        auto it = std::find(self->uris_.begin(), self->uris_.end(), uri);
        if (it != self->uris_.end()) return static_cast<LV2_URID>(it - self->uris_.begin() + 1);
        self->uris_.push_back(uri);
        return static_cast<LV2_URID>(self->uris_.size());
    }

    std::vector<std::string> uris_;
    LV2_URID_Map map_;
    LV2_Feature feature_;
};

// The lilv world holding just this bundle; the plug-in is null when the
// bundle does not declare it.
class Lv2World {
public:
    explicit Lv2World(const char* pluginUri = kPluginUri) : world_(lilv_world_new()) {
        LilvNode* bundle = lilv_new_file_uri(world_, nullptr, (std::string(KLOR_LV2_BUNDLE_DIR) + "/").c_str());
        lilv_world_load_bundle(world_, bundle);
        lilv_node_free(bundle);
        LilvNode* uri = lilv_new_uri(world_, pluginUri);
        plugin_ = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), uri);
        lilv_node_free(uri);
    }
    ~Lv2World() { lilv_world_free(world_); }
    Lv2World(const Lv2World&) = delete;
    Lv2World& operator=(const Lv2World&) = delete;

    LilvWorld* world() const { return world_; }
    const LilvPlugin* plugin() const { return plugin_; }

private:
    LilvWorld* world_;
    const LilvPlugin* plugin_ = nullptr;
};

// How a host hands audio buffers to the plug-in: which of four block-sized
// buffers each audio port is connected to (the mono plug-in uses the left
// pair only). Equal numbers share one buffer.
struct Buffers {
    const char* name;
    int inL, inR, outL, outR;
};

constexpr Buffers kSeparate{"separate", 0, 1, 2, 3};
constexpr Buffers kInPlace{"in_place", 0, 1, 0, 1};
// Each output on the other side's input: whichever channel goes first
// destroys the other's input.
constexpr Buffers kCrossed{"crossed", 0, 1, 1, 0};

// Every way a stereo host may share buffers without two outputs on one.
inline std::vector<Buffers> stereoBufferings() {
    return {kSeparate,
            kInPlace,
            kCrossed,
            {"out_l_on_in_r", 0, 1, 1, 2},
            {"out_r_on_in_l", 0, 1, 2, 0},
            {"shared_input", 0, 0, 1, 2},
            {"shared_input_in_place_left", 0, 0, 0, 1},
            {"shared_input_in_place_right", 0, 0, 1, 0}};
}

inline void PrintTo(const Buffers& b, std::ostream* os) { *os << b.name; }

// The signal the plug-in's inputs see: with one buffer for both inputs,
// the left signal feeds both.
inline Stereo fedInput(const Stereo& in, const Buffers& b) {
    Stereo fed = in;
    if (b.inL == b.inR) fed.right = in.left;
    return fed;
}

// One instance with its control values. maxBlock 0 offers no options
// feature, so the plug-in falls back to its own chunk size.
class Lv2Instance {
public:
    Lv2Instance(const Lv2World& world, uint32_t maxBlock = 0, double rate = kRate)
        : world_(world.world()), plugin_(world.plugin()), maxBlock_(static_cast<int32_t>(maxBlock)) {
        options_[0] = {LV2_OPTIONS_INSTANCE, 0, map_.id(LV2_BUF_SIZE__maxBlockLength),
                       sizeof(int32_t), map_.id(LV2_ATOM__Int), &maxBlock_};
        options_[1] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
        optionsFeature_ = {LV2_OPTIONS__options, options_};
        features_ = {map_.feature(), maxBlock > 0 ? &optionsFeature_ : nullptr, nullptr};
        stereo_ = hasPort("in_r");
        instance_ = lilv_plugin_instantiate(plugin_, rate, features_.data());
        if (instance_ == nullptr) return;
        struct Control {
            const char* symbol;
            float* value;
        };
        for (const Control& c : {Control{"level", &level}, Control{"enabled", &enabled},
                                 Control{"output", &output}, Control{"mix", &mix},
                                 Control{"antialias", &antialias}, Control{"latency", &latency},
                                 Control{"oversampling", &oversampling}}) {
            if (hasPort(c.symbol)) lilv_instance_connect_port(instance_, index(c.symbol), c.value);
        }
        lilv_instance_activate(instance_);
    }
    ~Lv2Instance() {
        if (instance_ == nullptr) return;
        lilv_instance_deactivate(instance_);
        lilv_instance_free(instance_);
    }
    Lv2Instance(const Lv2Instance&) = delete;
    Lv2Instance& operator=(const Lv2Instance&) = delete;

    bool ok() const { return instance_ != nullptr; }
    bool stereo() const { return stereo_; }
    LilvInstance* lilv() const { return instance_; }

    bool hasPort(const char* symbol) const {
        LilvNode* node = lilv_new_string(world_, symbol);
        const LilvPort* port = lilv_plugin_get_port_by_symbol(plugin_, node);
        lilv_node_free(node);
        return port != nullptr;
    }

    uint32_t index(const char* symbol) const {
        LilvNode* node = lilv_new_string(world_, symbol);
        const LilvPort* port = lilv_plugin_get_port_by_symbol(plugin_, node);
        lilv_node_free(node);
        EXPECT_NE(port, nullptr) << "no port " << symbol;
        return port ? lilv_port_get_index(plugin_, port) : UINT32_MAX;
    }

    // The mono plug-in takes the left pair and ignores the right one.
    void connect(const float* inL, const float* inR, float* outL, float* outR) {
        if (!stereo_) {
            lilv_instance_connect_port(instance_, index("in"), const_cast<float*>(inL));
            lilv_instance_connect_port(instance_, index("out"), outL);
            return;
        }
        lilv_instance_connect_port(instance_, index("in_l"), const_cast<float*>(inL));
        lilv_instance_connect_port(instance_, index("in_r"), const_cast<float*>(inR));
        lilv_instance_connect_port(instance_, index("out_l"), outL);
        lilv_instance_connect_port(instance_, index("out_r"), outR);
    }
    void run(uint32_t frames) { lilv_instance_run(instance_, frames); }

    // Runs `in` through in blocks of `block` frames (the last may be
    // shorter), with the ports on the buffers `buffers` names;
    // `beforeBlock(frame)` may move the controls first. Every block starts
    // with the input signals in the input buffers and garbage in the rest,
    // so that an output the plug-in forgets to write shows. The mono
    // plug-in's output is in `left`; `right` is then empty.
    Stereo stream(const Stereo& in, uint32_t block, const Buffers& buffers = kSeparate,
                  const std::function<void(size_t)>& beforeBlock = nullptr) {
        Stereo out;
        out.left.resize(in.frames());
        if (stereo_) out.right.resize(in.frames());
        std::vector<float> pool[4];
        for (auto& b : pool) b.resize(block);
        for (size_t pos = 0; pos < in.frames(); pos += block) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(block, in.frames() - pos));
            for (auto& b : pool) std::fill(b.begin(), b.end(), -7.0f);
            std::copy_n(&in.left[pos], n, pool[buffers.inL].begin());
            if (stereo_ && buffers.inR != buffers.inL) std::copy_n(&in.right[pos], n, pool[buffers.inR].begin());
            if (beforeBlock) beforeBlock(pos);
            if (stereo_) {
                connect(pool[buffers.inL].data(), pool[buffers.inR].data(), pool[buffers.outL].data(),
                        pool[buffers.outR].data());
            } else {
                connect(pool[buffers.inL].data(), nullptr, pool[buffers.outL].data(), nullptr);
            }
            run(n);
            std::copy_n(pool[buffers.outL].begin(), n, &out.left[pos]);
            if (stereo_) std::copy_n(pool[buffers.outR].begin(), n, &out.right[pos]);
        }
        return out;
    }

    float level = 0.5f;
    float enabled = 1.0f;
    float output = 0.0f;     // dB
    float mix = 1.0f;
    float antialias = 0.0f;
    float latency = -1.0f;   // written by the plug-in
    float oversampling = 4.0f;

private:
    LilvWorld* world_;
    const LilvPlugin* plugin_;
    UridMap map_;
    int32_t maxBlock_;
    LV2_Options_Option options_[2];
    LV2_Feature optionsFeature_;
    std::vector<const LV2_Feature*> features_;
    LilvInstance* instance_ = nullptr;
    bool stereo_ = true;
};

}  // namespace lv2test
