"""The station file: the settings of a station's commands kept in an INI file, so
that a line need not type them. Section [station], one key per option with the
option's long name (ports = A1,A2,A3; station = line-3-a; record = /srv/fwtool/
station.db; scan = yes; arrive = 2 A1:0.5x3 ...); options that repeat take
several values separated by blanks. The file is --config FILE, else
$XDG_CONFIG_HOME/fwtool/station.ini (else ~/.config/fwtool/station.ini) when it
exists. A value on the command line wins over the file, the file over the
built-in default; a key a command has no option for is left out for it, a key
no command knows is an error.
"""
import argparse
import os

from .compat import config_parser
from .errors import UserError

SECTION = "station"
TRUE, FALSE = ("1", "yes", "true", "on"), ("0", "no", "false", "off")
# Options that are no station setting: what a single run writes or how it talks.
NOT_SETTINGS = ("help", "version", "config", "json", "csv", "html", "out", "worker", "since", "until", "unit",
                "package", "command", "func", "workdir", "disk", "size", "yes", "force", "serial", "check",
                "source", "output", "devices")


class _Unset(object):
    def __repr__(self):
        return "unset"


UNSET = _Unset()


def default_path():
    base = os.environ.get("XDG_CONFIG_HOME")
    if not base or not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".config")
    return os.path.join(base, "fwtool", "station.ini")


def read_file(path, explicit):
    """{key: text} of the file's [station] section ({} when the default file is
    missing)."""
    if not os.path.isfile(path):
        if explicit:
            raise UserError("there is no station file %s" % path, "give --config an INI file with a [station] "
                                                                 "section")
        return {}
    parser = config_parser()
    try:
        parser.read(path)
    except Exception as e:   # the parser's own errors name the line
        raise UserError("cannot read the station file %s (%s)" % (path, str(e).splitlines()[0]),
                        "write it as an INI file with a [station] section")
    if not parser.has_section(SECTION):
        return {}
    return dict((key.replace("_", "-"), value) for key, value in parser.items(SECTION))


def _settable(action):
    return (action.dest not in NOT_SETTINGS and action.option_strings
            and any(o.startswith("--") for o in action.option_strings))


def _key(action):
    return [o for o in action.option_strings if o.startswith("--")][0][2:]


def _convert(action, text, path):
    key = _key(action)
    if isinstance(action, (argparse._StoreTrueAction,)):
        if text.strip().lower() in TRUE:
            return True
        if text.strip().lower() in FALSE:
            return False
        raise UserError("%s: %s = %r is not yes or no" % (path, key, text), "write %s = yes or no" % key)
    convert = action.type or (lambda v: v)
    values = text.split() if isinstance(action, argparse._AppendAction) else [text.strip()]
    try:
        converted = [convert(v) for v in values]
    except (TypeError, ValueError):
        raise UserError("%s: %s = %r is not a value of --%s" % (path, key, text, key),
                        "see fwtool COMMAND --help for what --%s takes" % key)
    return converted if isinstance(action, argparse._AppendAction) else converted[0]


def all_keys(parser):
    keys = set()
    for sub in _subparsers(parser).values():
        keys.update(_key(a) for a in sub._actions if _settable(a))
    return keys


def _subparsers(parser):
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            return action.choices
    return {}


def resolve(parser, argv):
    """Parses argv with the station file under it: answers (args, sources), where
    sources maps each setting's key to (value, where it came from)."""
    args = parser.parse_args(argv)
    sub = _subparsers(parser).get(args.command)
    config = getattr(args, "config", None)
    path = config or default_path()
    values = read_file(path, explicit=bool(config))
    unknown = sorted(set(values) - all_keys(parser))
    if unknown:
        raise UserError("%s: unknown setting %s" % (path, ", ".join(unknown)),
                        "use the long name of an option (ports, station, record ...), without its dashes")
    if sub is None:
        return args, {}
    settable = [a for a in sub._actions if _settable(a)]
    # Parse again with every setting's default unset, to see what the command line gave.
    # (A repeatable option's marker is None: argparse adds to a copy of its default.)
    saved = [(a, a.default) for a in settable]
    try:
        for a in settable:
            a.default = None if isinstance(a, argparse._AppendAction) else UNSET
        given = vars(parser.parse_args(argv))
    finally:
        for a, default in saved:
            a.default = default
    sources = {}
    for a in settable:
        key = _key(a)
        unset = None if isinstance(a, argparse._AppendAction) else UNSET
        if given.get(a.dest) is not unset:
            value, where = getattr(args, a.dest), "command line"
        elif key in values:
            value, where = _convert(a, values[key], path), path
        else:
            value, where = a.default, "default"
        setattr(args, a.dest, value)
        sources[key] = (value, where)
    args.config_path = path if values or config else None
    return args, sources


def for_display(parser, command):
    """Lets `command` be parsed without its positional arguments (fwtool config
    shows the settings, not a run)."""
    sub = _subparsers(parser).get(command)
    if sub is None:
        raise UserError("unknown command %r" % command, "give one of %s" % ", ".join(sorted(_subparsers(parser))))
    for a in sub._actions:
        if not a.option_strings:
            a.nargs, a.required = "?", False


def show(sources, out):
    """The settings in force and where each came from (fwtool config)."""
    width = max([len(k) for k in sources] + [4])
    for key in sorted(sources):
        value, where = sources[key]
        if isinstance(value, list):
            value = " ".join(str(v) for v in value) if value else ""
        elif value is None:
            value = ""
        if key == "line" and value:
            from .line import shown   # a connection string's password is never shown
            value = shown(value)
        out.write("%-*s = %-24s  (%s)\n" % (width, key, value, where))
    out.flush()
