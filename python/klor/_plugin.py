"""Finding and loading the plug-in module, libklor_distortion.so.

The package never links the effect: it loads the module at run time through
the reference host, as every host does. Without an explicit path it looks,
in order:

1. in the installed library directory, relative to this package
   (``/usr/lib/python3/dist-packages/klor`` -> ``/usr/lib/x86_64-linux-gnu``);
2. two directories up, where the build tree keeps it
   (``build/python/klor`` -> ``build/libklor_distortion.so``).

One load per path serves every Distortion made from it.
"""

import os
import threading

from . import _build
from . import _klor

_loaded = {}
_loading = threading.Lock()


def _candidates():
    here = os.path.dirname(os.path.abspath(__file__))
    libdir = _build.installed_libdir
    installed = libdir if os.path.isabs(libdir) else os.path.join(here, libdir)
    return [os.path.normpath(os.path.join(installed, _build.module_name)),
            os.path.normpath(os.path.join(here, os.pardir, os.pardir, _build.module_name))]


def default_path():
    """The module the package uses when no ``plugin=`` is given: the first
    candidate that exists, else the installed place (so that an error names
    where it looked)."""
    candidates = _candidates()
    for candidate in candidates:
        if os.access(candidate, os.R_OK):
            return os.path.realpath(candidate)
    return candidates[0]


def resolve(plugin):
    """The path for ``plugin=`` (None: the default)."""
    if plugin is None:
        return default_path()
    if not isinstance(plugin, (str, os.PathLike)):
        raise TypeError("plugin must be a path, not %s" % type(plugin).__name__)
    return os.fspath(plugin)


def load(plugin=None):
    """The loaded module for ``plugin`` (None: the default); PluginError
    when it cannot be loaded."""
    path = resolve(plugin)
    with _loading:
        module = _loaded.get(path)
        if module is None:
            module = _klor.Module(path)
            _loaded[path] = module
        return module
