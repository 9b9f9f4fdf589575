#!/usr/bin/env python3
"""Every relative link of the README and docs/*.md leads somewhere: the file
exists and, with a #fragment, holds a heading of that anchor (as the
repository's web view makes anchors: lower case, punctuation dropped, blanks
as '-', a repeated heading numbered -1, -2, ...). A heading renamed or a
section moved to another file breaks a link; this says which."""
import pathlib
import re
import sys

LINK = re.compile(r'!?\[(?:[^\]\[]|\[[^\]]*\])*\]\(([^)\s]+)\)')


def prose(text):
    """The lines outside fenced code blocks, with their numbers."""
    fence = False
    for number, line in enumerate(text.split('\n'), 1):
        if line.lstrip().startswith('```'):
            fence = not fence
        elif not fence:
            yield number, line


def anchors(path):
    seen, result = {}, set()
    for _, line in prose(path.read_text()):
        m = re.match(r'#{1,6} (.*)', line)
        if not m:
            continue
        slug = re.sub(r'[^\w\- ]', '', m.group(1).strip().lower()).replace(' ', '-')
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        result.add(slug if count == 0 else f'{slug}-{count}')
    return result


def main(root):
    root = pathlib.Path(root)
    pages = [root / 'README.md'] + sorted((root / 'docs').glob('*.md'))
    bad = []
    for page in pages:
        for number, line in prose(page.read_text()):
            for target in LINK.findall(line):
                if re.match(r'[a-z]+:', target):
                    continue  # a web address or mailto: not ours to check
                file, _, fragment = target.partition('#')
                dest = (page.parent / file).resolve() if file else page
                where = f'{page.relative_to(root)}:{number}: {target}'
                if not dest.exists():
                    bad.append(f'{where}: no such file')
                elif fragment and (dest.suffix != '.md' or fragment not in anchors(dest)):
                    bad.append(f'{where}: no heading with that anchor')
    for line in bad:
        print(line)
    print(f'{len(pages)} documents checked, {len(bad)} broken links')
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else '.'))
