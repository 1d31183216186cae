"""klor.process_file: klor-fx's run of one file, from Python."""

import os

from . import _klor
from . import _plugin
from . import _settings

# Keywords for klor-fx's file options, with their defaults (klor-fx's own).
_FILE_OPTIONS = {"block": 0, "format": "", "bits": 0, "float": False, "dither": False, "raw": None}


def _path(name, value):
    if not isinstance(value, (str, bytes, os.PathLike)):
        raise TypeError("%s must be a path, not %s" % (name, type(value).__name__))
    return os.fsdecode(os.fspath(value))


def _raw(value):
    if value is None:
        return 0, 0
    try:
        channels, rate = value
    except (TypeError, ValueError):
        raise TypeError("raw must be (channels, rate), for example (2, 48000)") from None
    return int(channels), int(rate)


def process_file(src, dst, *, preset=None, plugin=None, **settings):
    """Runs ``src`` through the effect into ``dst``, exactly as klor-fx does
    (it is klor-fx's own run): formats, rounding and dither, the output
    appearing only when complete, the input and existing files untouched on
    any failure.

    Settings, with their klor-fx options: ``level``, ``mask``, ``gain_db``
    (``--gain``), ``mix``, ``oversample`` (4 is ``--antialias``),
    ``preset`` (a name; the settings given change it), and the file's:
    ``block`` (frames per call), ``format`` (a container name),
    ``bits`` (8, 16, 24, 32), ``float`` (True: 32-bit float samples),
    ``dither`` (True: TPDF dither for 8- and 16-bit outputs),
    ``raw`` ((channels, rate) of a headerless float input).
    ``plugin`` names the module file.

    Raises the klor.Error subclass for klor-fx's exit code, with its
    message; prints nothing.
    """
    effect_changes = {k: settings.pop(k) for k in list(settings) if k in _settings.DEFAULTS}
    unknown = set(settings) - set(_FILE_OPTIONS)
    if unknown:
        raise TypeError("process_file() got unknown settings: %s" % ", ".join(sorted(unknown)))
    options = dict(_FILE_OPTIONS, **settings)
    base = _settings.preset_settings(preset) if preset is not None else None
    effect = _settings.effect_settings(effect_changes, base)
    raw_channels, raw_rate = _raw(options["raw"])
    _klor.run_file(_path("src", src), _path("dst", dst), _plugin.resolve(plugin),
                   block=int(options["block"]), format=str(options["format"]), bits=int(options["bits"]),
                   float_output=bool(options["float"]), dither=bool(options["dither"]),
                   raw_channels=raw_channels, raw_rate=raw_rate, **effect)
