"""The command line of wordfreq."""

import argparse
import hashlib
import importlib
import os
import sys

import minibars

from . import count_words, stopwords


def main(argv):
    parser = argparse.ArgumentParser(
        prog="wordfreq", description="Counts the words of TEXT, leaving out common ones.")
    parser.add_argument("--top", type=int, default=10, metavar="N", help="show the N most frequent words")
    parser.add_argument("--where", action="store_true",
                        help="also say where the interpreter, the modules and the shared libraries came from")
    parser.add_argument("text", nargs="+", metavar="TEXT")
    args = parser.parse_args(argv)

    text = " ".join(args.text)
    words = count_words(text, stopwords())
    # hashlib's sha256 comes from OpenSSL (libcrypto) where the interpreter
    # was built with it: one more shared library that the tree carries.
    print(f"text sha256 {hashlib.sha256(text.encode('utf-8')).hexdigest()}, {len(words)} different words")
    for line in minibars.chart(words[: args.top]):
        print(line)
    if args.where:
        print_origins()
    return 0


def print_origins():
    """Where everything this process runs came from, as real paths."""
    unpacked = os.environ.get("MOLVEX_ONEFILE_UNPACKED")
    print("unpacked", os.path.realpath(unpacked) if unpacked else "(not packed)")
    print("executable", os.path.realpath(sys.executable))
    print("prefix", os.path.realpath(sys.prefix))
    for entry in sys.path:
        print("path", os.path.realpath(entry))
    for name in ("wordfreq", "minibars", "json", "_hashlib", "zlib"):
        try:
            module = importlib.import_module(name)
        except ImportError:
            continue
        path = getattr(module, "__file__", None)
        print("module", name, os.path.realpath(path) if path else "(built in)")
    for path in shared_objects():
        print("object", path)


def shared_objects():
    """The shared libraries mapped into this process, in the order of their
    first mapping."""
    seen = []
    with open("/proc/self/maps", encoding="utf-8", errors="surrogateescape") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            path = fields[5].strip() if len(fields) == 6 else ""
            name = os.path.basename(path)
            if path.startswith("/") and (name.endswith(".so") or ".so." in name) and path not in seen:
                seen.append(path)
    return seen
