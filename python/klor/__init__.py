"""KLOR Distortion for Python: numpy arrays and audio files.

    import numpy as np, klor
    fx = klor.Distortion(level=0.7)
    y = fx.process(np.zeros((48000, 2), np.float32))     # (frames, channels)
    klor.process_file("in.wav", "out.flac", level=0.7, bits=24)

The effect is the plug-in module libklor_distortion.so, loaded through the
reference host as any host loads it; the samples are klor-fx's, bit for bit,
and process_file is klor-fx's own run of a file. See docs/python.md.
"""

from ._build import version as __version__
from ._distortion import Distortion
from ._errors import Error, InputError, OutputError, PluginError, ProcessingError, UsageError
from ._files import process_file
from ._plugin import default_path as plugin_path

__all__ = ["Distortion", "process_file", "plugin_path", "Error", "ProcessingError", "UsageError",
           "InputError", "OutputError", "PluginError"]
