#!/usr/bin/env python3
"""CI stage (with the format check): every relative link of the Markdown pages
resolves.

For each Markdown file that git tracks (README.md, ARCHITECTURE.md, docs/*.md,
bench/README.md, ...), every inline link [text](target) outside code is
checked: a relative path must name a file or folder of the tree, and a
#anchor must name a heading of the page it points into (or of the page itself
for a bare #anchor), as GitHub makes anchors from headings: the heading's text
in lower case, every character that is not a letter, a digit, a space, "-" or
"_" dropped, each space turned into "-", and "-1", "-2", ... appended to a
repeated one. Links with a scheme (https:, mailto:, man:) are not followed.
Each broken link is printed with its file and line; any makes the stage fail.
"""
import os
import re
import subprocess
import sys

LINK = re.compile(r"!?\[((?:[^\[\]]|\[[^\]]*\])*)\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s{0,3}(```|~~~)")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def lines_outside_code(text):
    """Yields (line number, line) of the lines that are not in a code block,
    with their code spans blanked out."""
    fenced = False
    previous_blank = True
    indented = False
    for number, line in enumerate(text.split("\n"), start=1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if fenced:
            continue
        blank = line.strip() == ""
        # An indented code block starts after a blank line (not inside a list
        # item's continuation, which this project indents by two or three).
        if line.startswith("    ") and (previous_blank or indented) and not blank:
            indented = True
            previous_blank = False
            continue
        if not blank:
            indented = False
        previous_blank = blank
        yield number, CODE_SPAN.sub(lambda m: " " * len(m.group(0)), line)


def slug(heading):
    """The anchor GitHub gives a heading."""
    text = CODE_SPAN.sub(lambda m: m.group(2), heading)
    text = LINK.sub(lambda m: m.group(1), text)
    text = text.lower()
    text = "".join(ch for ch in text if ch.isalnum() or ch in " -_")
    return text.replace(" ", "-")


ANCHORS = {}  # page -> the anchors of its headings, read once


def anchors(path):
    cache = ANCHORS
    if path not in cache:
        found = set()
        seen = {}
        with open(path, encoding="utf-8") as page:
            for _, line in lines_outside_code(page.read()):
                match = HEADING.match(line)
                if not match:
                    continue
                base = slug(match.group(2))
                count = seen.get(base, 0)
                seen[base] = count + 1
                found.add(base if count == 0 else f"{base}-{count}")
        cache[path] = found
    return cache[path]


def main():
    root = subprocess.run(["git", "rev-parse", "--show-toplevel"], check=True,
                          capture_output=True, text=True).stdout.strip()
    os.chdir(root)
    pages = subprocess.run(["git", "ls-files", "*.md"], check=True,
                           capture_output=True, text=True).stdout.split()
    broken = []
    links = 0
    for page in pages:
        with open(page, encoding="utf-8") as source:
            text = source.read()
        for number, line in lines_outside_code(text):
            for match in LINK.finditer(line):
                target = match.group(2)
                if not target or SCHEME.match(target):
                    continue
                links += 1
                path, _, anchor = target.partition("#")
                where = f"{page}:{number}: {target}"
                resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
                if resolved.startswith(".."):
                    broken.append(f"{where}: leaves the tree")
                    continue
                if not os.path.exists(resolved):
                    broken.append(f"{where}: no {resolved}")
                    continue
                if not anchor:
                    continue
                if not resolved.endswith(".md") or os.path.isdir(resolved):
                    broken.append(f"{where}: an anchor into {resolved}, which is no Markdown page")
                elif anchor not in anchors(resolved):
                    broken.append(f"{where}: {resolved} has no heading #{anchor}")
    for line in broken:
        print(f"ci-links: {line}", file=sys.stderr)
    if broken:
        return 1
    print(f"ci-links: {links} relative links of {len(pages)} Markdown pages resolve")
    return 0


if __name__ == "__main__":
    sys.exit(main())
