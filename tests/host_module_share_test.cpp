// Two loads of one module through the reference host, as a host and a plug-in
// scanner make them: they share one Global record and one pool, and the
// module's gGlobal never points at freed memory, whichever load goes first
// and whatever another thread is processing meanwhile.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "klor_host.h"

namespace {

using klor::host::Instance;
using klor::host::Plugin;

typedef void* (*AllocFn)(int, const char*, int);
typedef void (*FreeFn)(void*, const char*, int);

constexpr char kGlobalSymbol[] = "_ZN4KLOR7gGlobalE";

std::unique_ptr<Plugin> load(const std::string& path = KLOR_PLUGIN_PATH) {
    std::string error;
    auto plugin = Plugin::load(path, &error);
    EXPECT_NE(plugin, nullptr) << error;
    return plugin;
}

// An instance of `plugin`, null unless create said KLOR_OK (checked).
std::unique_ptr<Instance> create(Plugin& plugin) {
    KLOR_RESULT result = -1;
    auto instance = Instance::create(plugin, &result);
    EXPECT_EQ(result, KLOR_OK);
    if (result != KLOR_OK) return nullptr;
    return instance;
}

// The module's own gGlobal, read through a load of the test's own that keeps
// the module mapped after every Plugin is gone.
struct ModuleGlobal {
    void* handle = dlopen(KLOR_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ~ModuleGlobal() {
        if (handle) dlclose(handle);
    }
    KLOR::Global* value() const {
        return *static_cast<KLOR::Global**>(dlsym(handle, kGlobalSymbol));
    }
};

// Allocates and frees through the module's C entry points, that is through
// gGlobal: under AddressSanitizer a dangling gGlobal shows here.
void allocateThroughGlobal(Plugin& plugin) {
    auto allocC = reinterpret_cast<AllocFn>(plugin.symbol("KLOR_Memory_allocC"));
    auto freeC = reinterpret_cast<FreeFn>(plugin.symbol("KLOR_Memory_freeC"));
    ASSERT_NE(allocC, nullptr);
    ASSERT_NE(freeC, nullptr);
    const uint32_t before = plugin.pool()->slotBytes[0];
    void* p = allocC(48, "share.cpp", 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(plugin.pool()->slotBytes[0], before + 48) << "charged to this load's pool";
    freeC(p, "share.cpp", 2);
    EXPECT_EQ(plugin.pool()->slotBytes[0], before);
}

TEST(ModuleShare, TwoLoadsOfOneModuleShareOneGlobalAndOnePool) {
    auto host = load();
    auto scanner = load();
    ASSERT_TRUE(host && scanner);
    EXPECT_EQ(&host->global(), &scanner->global());
    EXPECT_EQ(host->pool(), scanner->pool());
    EXPECT_EQ(host->global().memPool, host->pool());
    EXPECT_EQ(&host->description(), &scanner->description());
}

TEST(ModuleShare, APathThroughALinkIsTheSameModule) {
    char directory[] = "/tmp/klor-share-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string link = std::string(directory) + "/libklor-linked.so";
    ASSERT_EQ(symlink(KLOR_PLUGIN_PATH, link.c_str()), 0);
    {
        auto host = load();
        auto scanner = load(link);
        ASSERT_TRUE(host && scanner);
        EXPECT_EQ(&host->global(), &scanner->global());
    }
    unlink(link.c_str());
    rmdir(directory);
}

TEST(ModuleShare, TheSecondLoadGoingAwayLeavesTheFirstUsable) {
    ModuleGlobal module;
    ASSERT_NE(module.handle, nullptr);
    auto host = load();
    ASSERT_TRUE(host);
    auto effect = create(*host);
    ASSERT_TRUE(effect);
    {
        auto scanner = load();
        ASSERT_TRUE(scanner);
        auto probe = create(*scanner);
        ASSERT_TRUE(probe);
        allocateThroughGlobal(*scanner);
    }
    EXPECT_EQ(module.value(), &host->global()) << "gGlobal must still be the host's record";
    allocateThroughGlobal(*host);

    std::vector<float> block = {0.5f, -0.5f, 1.0f, 0.0f};
    ASSERT_EQ(effect->process(block.data(), block.data(), 2, 2), KLOR_OK);
    EXPECT_EQ(block[0], 0.75f);
    EXPECT_EQ(block[1], -0.75f);
}

TEST(ModuleShare, TheLastLoadClearsGlobalRatherThanLeaveItDangling) {
    ModuleGlobal module;
    ASSERT_NE(module.handle, nullptr);
    {
        auto host = load();
        ASSERT_TRUE(host);
        auto effect = create(*host);
        ASSERT_TRUE(effect);
        EXPECT_EQ(module.value(), &host->global());
    }
    EXPECT_EQ(module.value(), nullptr);
}

// A host keeps one instance processing on its audio thread while, on
// another, a scanner loads the module again and again, makes an instance,
// processes a block and lets everything go. The audio thread's output must
// stay exact, and the host's Global must stay the module's gGlobal.
TEST(ModuleShare, LoadAndUnloadLoopBesideAProcessingThread) {
    auto host = load();
    ASSERT_TRUE(host);
    auto effect = create(*host);
    ASSERT_TRUE(effect);
    effect->setParameter(0, 0.7f);

    constexpr unsigned kFrames = 256;
    constexpr int kChannels = 2;
    std::vector<float> in(kFrames * kChannels);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(static_cast<int>(i % 41) - 20) / 20.0f;
    std::vector<float> expected(in.size());
    ASSERT_EQ(effect->process(in.data(), expected.data(), kFrames, kChannels), KLOR_OK);

    auto** moduleGlobal = static_cast<KLOR::Global**>(host->symbol(kGlobalSymbol));
    ASSERT_NE(moduleGlobal, nullptr);

    std::atomic<bool> stop{false};
    std::atomic<long> blocks{0};
    std::atomic<long> wrongBlocks{0};
    std::atomic<long> failedCalls{0};
    std::thread audio([&] {
        std::vector<float> out(in.size());
        while (!stop.load(std::memory_order_acquire)) {
            if (effect->process(in.data(), out.data(), kFrames, kChannels) != KLOR_OK) ++failedCalls;
            if (std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)) != 0) ++wrongBlocks;
            ++blocks;
        }
    });

    const char* scaleText = std::getenv("KLOR_STRESS_SCALE");
    const double scale = scaleText != nullptr ? std::atof(scaleText) : 1.0;
    const int loads = scale > 0 && scale < 1 ? 40 : 200;
    KLOR::Global* const hostGlobal = &host->global();
    // The loads start once the audio thread is processing, and go on until
    // it has processed some blocks beside them. Failures below end the
    // loop, never the test body: the audio thread must be stopped and
    // joined first.
    while (blocks.load() == 0) std::this_thread::yield();
    for (int i = 0; (i < loads || blocks.load() < 100) && i < 100 * loads && !HasFailure(); ++i) {
        auto scanner = load();
        if (!scanner) break;
        auto probe = create(*scanner);
        if (!probe) break;
        std::vector<float> scratch(in);
        EXPECT_EQ(probe->process(scratch.data(), scratch.data(), kFrames, kChannels), KLOR_OK);
        probe.reset();
        scanner.reset();
        // Read on this thread, the only one that creates instances.
        EXPECT_EQ(*moduleGlobal, hostGlobal) << "after load " << i;
        if (*moduleGlobal != hostGlobal) break;
        allocateThroughGlobal(*host);
    }
    stop.store(true, std::memory_order_release);
    audio.join();

    EXPECT_GT(blocks.load(), 0);
    EXPECT_EQ(wrongBlocks.load(), 0) << "of " << blocks.load() << " blocks";
    EXPECT_EQ(failedCalls.load(), 0);
}

}  // namespace
