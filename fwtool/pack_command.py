"""The pack subcommand's output: what went in, and the check's findings as warnings."""
from . import lint, package
from .pack import pack


def run(args, con):
    warnings = []
    config_size, files = pack(args.source, args.output, force=getattr(args, "force", False), warnings=warnings,
                              outside_links=getattr(args, "outside_links", False))
    con.line("packed %s: configuration %d bytes, %d files" % (args.output, config_size, len(files)))
    for name, size in files:
        con.line("  %-30s %10d bytes" % (name, size))
    for w in warnings:
        con.say("warning: " + w)
    findings = package.with_config(args.output, lint.check)
    if findings:
        con.say("warning: %d finding%s (see 'fwtool inspect %s --check'):"
                 % (len(findings), "" if len(findings) == 1 else "s", args.output))
        for f in findings:
            con.say("  " + f.line())
    return 0
