"""The one kind of failure a person is shown: a clear line that says what to do."""


class UserError(Exception):
    """A failure caused by the input or the machine, not by fwtool.

    `text` says what went wrong, `fix` what to do about it; the command line prints
    them as one line and exits with `status`.
    """

    def __init__(self, text, fix=None, status=2):
        Exception.__init__(self, text)
        self.text = text
        self.fix = fix
        self.status = status

    def line(self):
        if self.fix:
            return "%s: %s" % (self.text, self.fix)
        return self.text


class Interrupted(UserError):
    """Ctrl-C: the run stopped early; what happened was still reported."""

    def __init__(self, text, fix=None):
        UserError.__init__(self, text, fix, status=130)
