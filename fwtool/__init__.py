"""fwtool: the command-line host of the firmware engine.

It produces simulated devices through module Production, makes boot cards through
module Tolvane, and builds and checks firmware packages. Runs on Python 2.7 and 3
with the standard library only.
"""

__version__ = "1.1.0"
