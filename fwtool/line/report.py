"""fwtool report --line: the line report, computed on the server."""
from ..errors import UserError
from . import require_python3


def run(args, con, out):
    require_python3("fwtool report --line")
    raise UserError("the line report is not in this fwtool yet", "read the station records with --record")
