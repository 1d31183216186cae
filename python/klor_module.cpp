// klor._klor: the extension module under the `klor` package. It binds the
// adapter (klor_core_adapter.h) and nothing else; the package's Python
// files give the public face (klor.Distortion, klor.process_file) and do
// the argument conversions that need numpy's rules.
//
// Arrays reach Effect.process already as float32, C-contiguous, two
// dimensions (frames, channels); they are checked again here because this
// module is importable on its own.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <string>

#include "klor_core_adapter.h"

namespace py = pybind11;

namespace {

// A float32, C-contiguous (frames, channels) buffer, or TypeError/ValueError.
py::buffer_info frameBuffer(const py::buffer& array, const char* name, bool writable) {
    // The writable flag asks the exporter for a writable view, so a read-only `out` array fails
    // here, before any shape check.
    py::buffer_info info = array.request(writable);
    // Both the format and the item size must match, so a float64 array raises TypeError while a
    // layout fault raises ValueError.
    if (info.format != py::format_descriptor<float>::format() || info.itemsize != sizeof(float)) {
        throw py::type_error(std::string(name) + " must hold float32 samples");
    }
    if (info.ndim != 2) throw py::value_error(std::string(name) + " must be shaped (frames, channels)");
    // Strides are in bytes: a (3 frames, 2 channels) float32 array has strides (8, 4), while a
    // transposed view (4, 12) or a column slice of a wider array (row stride 16) is refused.
    if (info.strides[1] != static_cast<py::ssize_t>(sizeof(float)) ||
        info.strides[0] != info.shape[1] * static_cast<py::ssize_t>(sizeof(float))) {
        throw py::value_error(std::string(name) + " must be C-contiguous");
    }
    return info;
}

// Binds Effect.process: both buffers are checked, partial overlap is refused, and the effect runs
// with the interpreter lock released.
void process(klorpy::Effect& effect, const py::buffer& in, const py::buffer& out) {
    const py::buffer_info source = frameBuffer(in, "x", false);
    const py::buffer_info target = frameBuffer(out, "out", true);
    // Comparing the shape vectors checks frames and channels together, so (512, 2) against (1024,
    // 1) is refused even though the byte counts agree.
    if (source.shape != target.shape) throw py::value_error("out must have the shape of x");
    const size_t frames = static_cast<size_t>(source.shape[0]);
    const int channels = static_cast<int>(source.shape[1]);
    const float* from = static_cast<const float*>(source.ptr);
    float* to = static_cast<float*>(target.ptr);
    // For example, 512 frames of 2 channels span 4096 bytes.
    const size_t bytes = frames * static_cast<size_t>(channels) * sizeof(float);
    // The effect takes the same buffer or two apart, not a shifted view.
    const char* a = static_cast<const char*>(source.ptr);
    const char* b = static_cast<const char*>(target.ptr);
    // A half-open range test: `out` taken as `x` shifted by one stereo frame starts 8 bytes in,
    // both ranges intersect and the pointers differ, so it is refused, while the very same pointer
    // passes for in-place work.
    if (from != to && a < b + bytes && b < a + bytes) throw py::value_error("out overlaps x without being x");
    // Both buffers stay referenced by `in` and `out` while the lock is free.
    py::gil_scoped_release unlocked;
    effect.process(from, to, frames, channels);
}

// Positional aggregate initialisation follows EffectSettings' field order, so reordering that
// struct would swap values without a compile error.
klorpy::EffectSettings effectSettings(double level, long long mask, double gainDb, double mix, int oversample) {
    return klorpy::EffectSettings{level, mask, gainDb, mix, oversample};
}

// The keys are the keyword names that check_settings, Effect and run_file take.
py::dict settingsDict(const klorpy::EffectSettings& s) {
    py::dict d;
    d["level"] = s.level;
    d["mask"] = s.mask;
    d["gain_db"] = s.gainDb;
    d["mix"] = s.mix;
    d["oversample"] = s.oversample;
    return d;
}

}  // namespace

PYBIND11_MODULE(_klor, m) {
    m.doc() = "KLOR Distortion through klor-fx's core (use the klor package, not this module)";

    // Failures become the klor.Error subclass for their exit code, built by
    // the package's own _errors module.
    py::register_exception_translator([](std::exception_ptr thrown) {
        // Only Failure is handled here; any other exception falls through to pybind11's other
        // translators.
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const klorpy::Failure& failure) {
            // The subclass is chosen by `from_exit_code` in Python, and the raised type is
            // whatever type the returned object has.
            py::object error = py::module_::import("klor._errors").attr("from_exit_code")(failure.exitCode,
                                                                                          failure.what());
            // Raising the object's own type with the instance as value keeps the message and any
            // attributes `from_exit_code` set.
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        }
    });

    m.attr("MAX_CHANNELS") = klorpy::maxChannels();

    // A shared_ptr holder lets every Effect share one Module, which stays loaded while any Effect
    // or Python reference holds it.
    py::class_<klorpy::Module, std::shared_ptr<klorpy::Module>>(m, "Module")
        .def(py::init([](const std::string& path) {
                 // Loading runs without the interpreter lock; if it throws, the release object is
                 // destroyed during unwinding, so the translator runs with the lock held again.
                 py::gil_scoped_release unlocked;
                 return std::make_shared<klorpy::Module>(path);
             }),
             py::arg("path"))
        .def_property_readonly("path", &klorpy::Module::path);

    py::class_<klorpy::Effect>(m, "Effect")
        .def(py::init([](std::shared_ptr<klorpy::Module> module, double level, long long mask, double gainDb,
                         double mix, int oversample) {
                 return new klorpy::Effect(std::move(module), effectSettings(level, mask, gainDb, mix, oversample));
             }),
             py::arg("module"), py::arg("level"), py::arg("mask"), py::arg("gain_db"), py::arg("mix"),
             py::arg("oversample"))
        .def_property_readonly("latency", &klorpy::Effect::latency)
        .def("process", &process, py::arg("x"), py::arg("out"))
        .def("reset", [](klorpy::Effect& effect) {
            // reset may wait on the Effect's lock while another thread's process holds it;
            // releasing first keeps every Python thread from stalling meanwhile.
            py::gil_scoped_release unlocked;
            effect.reset();
        });

    m.def("check_settings", [](double level, long long mask, double gainDb, double mix, int oversample) {
        klorpy::checkSettings(effectSettings(level, mask, gainDb, mix, oversample));
    }, py::arg("level"), py::arg("mask"), py::arg("gain_db"), py::arg("mix"), py::arg("oversample"));

    m.def("preset", [](const std::string& name) { return settingsDict(klorpy::presetSettings(name)); },
          py::arg("name"));

    m.def("run_file",
          [](const std::string& source, const std::string& destination, const std::string& plugin, double level,
             long long mask, double gainDb, double mix, int oversample, unsigned block, const std::string& format,
             int bits, bool floatOutput, bool dither, int rawChannels, int rawRate) {
              klorpy::FileSettings settings;
              settings.effect = effectSettings(level, mask, gainDb, mix, oversample);
              settings.block = block;
              settings.format = format;
              settings.bits = bits;
              settings.floatOutput = floatOutput;
              settings.dither = dither;
              settings.rawChannels = rawChannels;
              settings.rawRate = rawRate;
              // Released only here, because the arguments were already converted to C++ values and
              // runFile touches no Python object.
              py::gil_scoped_release unlocked;
              klorpy::runFile(source, destination, plugin, settings);
          },
          py::arg("source"), py::arg("destination"), py::arg("plugin"), py::arg("level"), py::arg("mask"),
          py::arg("gain_db"), py::arg("mix"), py::arg("oversample"), py::arg("block"), py::arg("format"),
          py::arg("bits"), py::arg("float_output"), py::arg("dither"), py::arg("raw_channels"),
          py::arg("raw_rate"));
}
