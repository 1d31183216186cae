"""The effect's settings: names, defaults and the checks klor-fx makes.

=============  =========  ====================================================
keyword        default    klor-fx option, meaning and limits
=============  =========  ====================================================
``level``      0.5        ``--level``: how hard the curve bends, 0 to 1
``mask``       0xFFFF     ``--mask``: channels to shape, bit n = channel n+1,
                          at most 0xFFFF; channels 16 and up are copied
``gain_db``    0.0        ``--gain``: dB on the effect's output before the
                          mix, -60 to +24
``mix``        1.0        ``--mix``: 0 = the input exactly, 1 = the effect's
                          output exactly
``oversample`` 1          1, or 4 (``--antialias``): the curve run at that
                          multiple of the rate, with ``latency`` frames of
                          delay
=============  =========  ====================================================

The range checks are klor-fx's own parsers, so a value is refused here
exactly when klor-fx would refuse it, with its message (UsageError).
"""

import numbers
import operator

from . import _klor

DEFAULTS = {"level": 0.5, "mask": 0xFFFF, "gain_db": 0.0, "mix": 1.0, "oversample": 1}


def _real(name, value):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError("%s must be a number, not %s" % (name, type(value).__name__))
    return float(value)


def _integer(name, value):
    if isinstance(value, bool):
        raise TypeError("%s must be an integer, not bool" % name)
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError("%s must be an integer, not %s" % (name, type(value).__name__)) from None


def effect_settings(changes, base=None):
    """``base`` (the defaults when None) with ``changes`` applied, checked.
    A None in ``changes`` keeps the base's value."""
    settings = dict(DEFAULTS if base is None else base)
    for name, value in changes.items():
        if name not in DEFAULTS:
            raise TypeError("unknown setting %r (one of %s)" % (name, ", ".join(DEFAULTS)))
        if value is not None:
            settings[name] = value
    for name in ("level", "gain_db", "mix"):
        settings[name] = _real(name, settings[name])
    for name in ("mask", "oversample"):
        settings[name] = _integer(name, settings[name])
    # Outside what the extension's integers hold: refused before it sees them.
    if not 0 <= settings["mask"] <= 0xFFFF:
        raise _klor_usage("mask: %d is not a channel mask from 0 to 0xFFFF (16 channels)" % settings["mask"])
    if not 0 < settings["oversample"] <= 1024:
        raise _klor_usage("oversample: %d is not one of 1, 2, 4, 8, 16" % settings["oversample"])
    _klor.check_settings(**settings)
    return settings


def preset_settings(name):
    """A named preset's settings; UsageError when there is none."""
    if not isinstance(name, str):
        raise TypeError("a preset's name is a str, not %s" % type(name).__name__)
    return _klor.preset(name)


def _klor_usage(message):
    from ._errors import UsageError
    return UsageError(message)
