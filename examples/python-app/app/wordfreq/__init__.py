"""wordfreq: counts the words of a text, leaving out common ones.

The application's own package; it reads a data file of its own
(data/stopwords.txt) through importlib.resources, so it finds it wherever
the package was unpacked.
"""

import collections
import importlib.resources
import re

WORD = re.compile(r"[^\W\d_]+(?:'[^\W\d_]+)*")


def stopwords():
    text = importlib.resources.files(__name__).joinpath("data/stopwords.txt").read_text("utf-8")
    return {line.strip() for line in text.splitlines() if line.strip() and not line.startswith("#")}


def count_words(text, ignored=frozenset()):
    """(word, count) pairs of the lower-cased words of text that are not
    in ignored, most frequent first, ties in alphabetical order."""
    counts = collections.Counter(w for w in (m.lower() for m in WORD.findall(text)) if w not in ignored)
    return sorted(counts.items(), key=lambda item: (-item[1], item[0]))
