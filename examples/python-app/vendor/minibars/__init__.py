"""minibars: text bar charts.

Stands for a third-party package that the application vendors: pure Python,
kept in vendor/ and copied beside the application's own package when the
tree is built, so that nothing is downloaded then.
"""

__version__ = "1.0"


def bar(value, maximum, width=20, fill="#"):
    """A bar of `fill` characters for value on a scale of 0 to maximum,
    at least one character for any value above 0."""
    if maximum <= 0 or value <= 0:
        return ""
    return fill * max(1, round(width * value / maximum))


def chart(rows, width=20, fill="#"):
    """Lines of 'label  count  bar' for (label, count) pairs, aligned."""
    rows = list(rows)
    if not rows:
        return []
    label_width = max(len(label) for label, _ in rows)
    count_width = max(len(str(count)) for _, count in rows)
    maximum = max(count for _, count in rows)
    return [
        f"{label:<{label_width}}  {count:>{count_width}}  {bar(count, maximum, width, fill)}"
        for label, count in rows
    ]
