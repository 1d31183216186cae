"""klor.Distortion: the effect on numpy arrays."""

import numpy as np

from . import _klor
from . import _plugin
from . import _settings


def _check_out(out, shape):
    if not isinstance(out, np.ndarray):
        raise TypeError("out must be a numpy array, not %s" % type(out).__name__)
    if out.dtype != np.float32:
        raise TypeError("out must be a float32 array, not %s" % out.dtype)
    if out.shape != shape:
        raise ValueError("out has shape %s, x has %s" % (out.shape, shape))
    if not out.flags.c_contiguous or not out.flags.writeable:
        raise ValueError("out must be a writable, C-contiguous array")


class Distortion:
    """KLOR Distortion over float32 sample arrays, bit for bit klor-fx's.

    ``Distortion(level=0.5, mask=0xFFFF, gain_db=0.0, mix=1.0, oversample=1,
    plugin=None)`` takes klor-fx's settings with klor-fx's limits (see
    ``klor._settings``); a value klor-fx refuses raises UsageError, which
    is a ValueError. ``plugin`` names the module file; by default the
    package finds its own.

    The object keeps its state between calls (the oversampling filters), so
    a stream cut into blocks anywhere gives the samples of one call. The
    first ``process`` fixes the channel count until ``reset()``. Settings are
    fixed for the object's life: make a new one to change them.

    One object serves one thread at a time (calls from several threads are
    serialised); objects on different threads run in parallel, since
    ``process`` releases the GIL.
    """

    def __init__(self, level=0.5, mask=0xFFFF, gain_db=0.0, mix=1.0, oversample=1, *, plugin=None):
        self._settings = _settings.effect_settings(
            {"level": level, "mask": mask, "gain_db": gain_db, "mix": mix, "oversample": oversample})
        self._make(plugin)

    def _make(self, plugin):
        self._module = _plugin.load(plugin)
        self._effect = _klor.Effect(self._module, **self._settings)
        self._channels = None

    @classmethod
    def preset(cls, name, *, plugin=None, **changes):
        """The effect with a named preset's settings ("Warmth", "Crunch",
        "Fuzz"), any of them changed by keyword."""
        self = cls.__new__(cls)
        self._settings = _settings.effect_settings(changes, _settings.preset_settings(name))
        self._make(plugin)
        return self

    level = property(lambda self: self._settings["level"])
    mask = property(lambda self: self._settings["mask"])
    gain_db = property(lambda self: self._settings["gain_db"])
    mix = property(lambda self: self._settings["mix"])
    oversample = property(lambda self: self._settings["oversample"])
    plugin = property(lambda self: self._module.path, doc="The module's path.")

    @property
    def latency(self):
        """Frames the output is late against the input (0 unless
        oversampled)."""
        return self._effect.latency

    def process(self, x, out=None):
        """The effect applied to ``x``, shaped (frames, channels) and
        interleaved as the library reads it, or (frames,) for one channel.

        Returns a new float32 array, or ``out`` filled (``out=x`` works in
        place; ``out`` must be float32, C-contiguous and shaped as ``x``).
        float32 C-contiguous input is used as it is; other floating-point
        types and non-contiguous arrays are first copied into a float32
        C-contiguous array, which costs one more pass. Integer, complex and
        boolean arrays raise TypeError; anything but one or two dimensions,
        no channels or more than 1024 raise ValueError.
        """
        x = np.asarray(x)
        if x.dtype.kind != "f":
            raise TypeError("x must hold floating-point samples, not %s" % x.dtype)
        if x.ndim not in (1, 2):
            raise ValueError("x must be shaped (frames, channels) or (frames,), not %d-dimensional" % x.ndim)
        channels = x.shape[1] if x.ndim == 2 else 1
        if not 1 <= channels <= _klor.MAX_CHANNELS:
            raise ValueError("x has %d channels; 1 to %d are possible" % (channels, _klor.MAX_CHANNELS))
        if out is None:
            out = np.empty(x.shape, dtype=np.float32)
        else:
            _check_out(out, x.shape)
        source = np.ascontiguousarray(x, dtype=np.float32)
        # The effect takes the same buffer or two apart, never a shifted view.
        if np.may_share_memory(source, out) and (
                source.__array_interface__["data"][0] != out.__array_interface__["data"][0]):
            source = source.copy()
        frames = x.shape[0]
        self._effect.process(source.reshape(frames, channels), out.reshape(frames, channels))
        self._channels = channels
        self._one_dimensional = x.ndim == 1
        return out

    def flush(self):
        """The ``latency`` frames still held back, run out with silence:
        ``concatenate([d.process(x), d.flush()])[d.latency:]`` is ``x``'s
        effect aligned with ``x`` and as long, which is what klor-fx and
        ``process_file`` write."""
        if self._channels is None:
            raise ValueError("flush() follows process(): the channel count is not known yet")
        shape = (self.latency,) if self._one_dimensional else (self.latency, self._channels)
        return self.process(np.zeros(shape, dtype=np.float32))

    def reset(self):
        """Clears the state (filters, channel count), as a new object."""
        self._effect.reset()
        self._channels = None

    def __repr__(self):
        return "klor.Distortion(level=%r, mask=0x%04X, gain_db=%r, mix=%r, oversample=%r)" % (
            self.level, self.mask, self.gain_db, self.mix, self.oversample)
