"""The errors of the klor package, one per klor-fx exit code.

Every error carries klor-fx's one-line message (``str(error)``) and the exit
code klor-fx would have ended with (``error.exit_code``):

=================  ====  ==================================================
class              code  meaning
=================  ====  ==================================================
ProcessingError    1     a read error, the effect refused a block, out of
                         memory
UsageError         2     a bad setting (also a ValueError), IN and OUT the
                         same file, a feature this build does not have
InputError         3     input missing, unreadable or in an unknown format
OutputError        4     output cannot be created or written; nothing was
                         left behind and an existing file is untouched
PluginError        5     the plug-in module cannot be loaded or cannot make
                         an instance
=================  ====  ==================================================
"""


class Error(Exception):
    """A failure of the effect or of a file run; see ``exit_code``."""

    exit_code = 1

    def __init__(self, message, exit_code=None):
        super().__init__(message)
        if exit_code is not None:
            self.exit_code = exit_code


class ProcessingError(Error):
    exit_code = 1


class UsageError(Error, ValueError):
    exit_code = 2


class InputError(Error):
    exit_code = 3


class OutputError(Error):
    exit_code = 4


class PluginError(Error):
    exit_code = 5


_BY_CODE = {cls.exit_code: cls for cls in (ProcessingError, UsageError, InputError, OutputError, PluginError)}


def from_exit_code(code, message):
    """The error for klor-fx's exit ``code`` (the extension calls this)."""
    cls = _BY_CODE.get(code, Error)
    return cls(message, code)
