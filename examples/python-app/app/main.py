"""Starts wordfreq. The wrapper script `run`, the packed tree's main
program, runs the carried interpreter on this file; its folder (app/)
comes first on sys.path, which is how the package wordfreq is found."""

import sys

from wordfreq.cli import main

sys.exit(main(sys.argv[1:]))
