#!/usr/bin/env python3
"""Makes one manual page from a template in docs/man/ and the blocks of
docs/*.md that it names, so that a page says what the documents say.

A template is Markdown for go-md2man (a '% NAME SECTION' title line, '#'
headings for the page's sections) with these lines of their own:
  <!-- include FILE BLOCK -->  the block of docs/FILE between
                               '<!-- man: BLOCK -->' and '<!-- man: end -->'
  <!-- help -->                the output of '--help' of the program given
                               with --program, as it prints it
and @VERSION@ for the project's version. An included block keeps its
text; its tables become lists of terms (a table as wide as an option's
explanation has no room in 80 columns), its headings those of sub-sections,
its links their text, and images go.

  manpage.py --template T --docs DIR --version V --out OUT.gz
             [--program PATH] [--md2man PATH]
Writes OUT.gz (gzip -9, no time stamp: the same sources give the same
bytes) and fails, naming the block or file, when something is missing.
"""
import argparse
import gzip
import pathlib
import re
import subprocess
import sys

MARK = re.compile(r'<!-- man: (\S+) -->')
INCLUDE = re.compile(r'<!-- include (\S+) (\S+) -->')
LINK = re.compile(r'(!?)\[((?:[^\]\[]|\[[^\]]*\])*)\]\(([^)\s]+)\)')
# The requests go-md2man writes; any other line that starts with '.' or '\''
# is text that roff would take for a request.
ROFF_REQUESTS = re.compile(r'\.(nh|ad|TH|SH|SS|PP|LP|RS|RE|nf|fi|TP|IP|TS|TE|sp|br|ti|in)( |$)')


def fail(why):
    sys.exit(f'manpage.py: {why}')


def block(docs, file, name):
    lines = (docs / file).read_text().split('\n')
    starts = [i for i, l in enumerate(lines) if MARK.fullmatch(l.strip()) and MARK.fullmatch(l.strip()).group(1) == name]
    if len(starts) != 1:
        fail(f'{file} has {len(starts)} blocks named {name}, not one')
    for end in range(starts[0] + 1, len(lines)):
        if lines[end].strip() == '<!-- man: end -->':
            return lines[starts[0] + 1:end]
        if MARK.fullmatch(lines[end].strip()):
            break
    fail(f'the block {name} of {file} has no end of its own')


def cells(row):
    """A table row's cells; a '|' inside a code span stays in its cell."""
    out, cell, code = [], '', False
    for ch in row.strip().strip('|'):
        if ch == '`':
            code = not code
        if ch == '|' and not code:
            out.append(cell.strip())
            cell = ''
        else:
            cell += ch
    out.append(cell.strip())
    return out


# Last columns that explain the row: their text goes without its title.
EXPLAINING = {'meaning', 'what', 'effect', 'what happens', 'what it counts', 'counts', 'when'}


def emphasised(text, mark):
    return f'{mark}{text}{mark}' if text and not re.search(r'[`*_]', text) else text


def table_as_terms(rows):
    """| Option | Value | Default | Meaning | rows as terms 'Option value',
    as collectd.conf(5) lists its options, each explained by 'Default: ...'
    and its last cell."""
    head, out = cells(rows[0]), []
    for row in rows[2:]:
        c = cells(row)
        c += [''] * (len(head) - len(c))
        term, said = emphasised(c[0], '**'), []
        for title, text in zip(head[1:], c[1:]):
            if title.lower() == 'value':
                term += ' ' + emphasised(text, '*')
            elif title.lower() in EXPLAINING and title == head[-1]:
                said.append(text)
            elif text:
                said.append(f'{title}: {text}.')
        out += [term, ': ' + ' '.join(said), '']
    return out


def text_of_links(line):
    """A link as its text (a page has no documents beside it to lead to);
    an image as nothing."""
    return LINK.sub(lambda m: '' if m.group(1) else m.group(2), line)


def markdown_of_block(lines):
    out, fence, i = [], False, 0
    while i < len(lines):
        line = lines[i]
        bare = line.strip()
        if bare.startswith('```'):
            fence = not fence
            out.append(bare if not line.startswith(' ') else line.lstrip())
        elif fence:
            out.append(line)
        elif bare.startswith('|'):
            rows = []
            while i < len(lines) and lines[i].strip().startswith('|'):
                rows.append(text_of_links(lines[i].strip()))
                i += 1
            out += table_as_terms(rows)
            continue
        elif MARK.fullmatch(bare) or bare.startswith('!['):
            pass
        elif re.match(r'#{1,6} ', line):
            out.append('### ' + line.lstrip('#').strip())  # .SS to go-md2man
        else:
            # Flush left: a list item's text after a table (which becomes
            # a list of terms, outside the item) would else read as code.
            line = text_of_links(line.lstrip())
            # A list that follows text without a blank line is none to go-md2man.
            if re.match(r'([-*]|\d+\.) ', line) and out and out[-1]:
                out.append('')
            out.append(line)
        i += 1
    return out


def roff_fixed(text):
    """go-md2man leaves text lines that start with '.' or '\\'' and the
    hyphen-minus as they are: roff would take the first for requests and
    print the second as a hyphen, which breaks options copied from the page."""
    out = []
    for line in text.split('\n'):
        if line.startswith('.') and ROFF_REQUESTS.match(line):
            out.append(line)
            if line.startswith('.TH '):
                out += ['.nh', '.ad l']  # no hyphens in options and patterns, no stretched blanks
            continue
        line = re.sub(r'(?<!\\)-', r'\\-', line)
        if line.startswith(('.', "'")):
            line = '\\&' + line
        out.append(line)
    return '\n'.join(out)


def main():
    args = argparse.ArgumentParser(description='Makes one manual page from docs/.')
    args.add_argument('--template', type=pathlib.Path, required=True)
    args.add_argument('--docs', type=pathlib.Path, required=True)
    args.add_argument('--version', required=True)
    args.add_argument('--out', type=pathlib.Path, required=True)
    args.add_argument('--program')
    args.add_argument('--md2man', default='go-md2man')
    a = args.parse_args()
    template, docs, program = a.template, a.docs, a.program
    md = []
    for line in template.read_text().replace('@VERSION@', a.version).split('\n'):
        m = INCLUDE.fullmatch(line.strip())
        if m:
            md += markdown_of_block(block(docs, m.group(1), m.group(2)))
        elif line.strip() == '<!-- help -->':
            if not program:
                fail(f'{template} includes --help, and no --program is given')
            helptext = subprocess.run([program, '--help'], capture_output=True, text=True, check=True).stdout
            md += ['```'] + helptext.rstrip('\n').split('\n') + ['```']
        else:
            md.append(line)
    roff = subprocess.run([a.md2man], input='\n'.join(md) + '\n', capture_output=True, text=True, check=True).stdout
    a.out.write_bytes(gzip.compress(roff_fixed(roff).encode(), compresslevel=9, mtime=0))


if __name__ == '__main__':
    main()
