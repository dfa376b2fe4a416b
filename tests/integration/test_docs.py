"""The README and the documents under docs/ hold together: every relative link names a file
that exists, and a section that the file has; each document's contents list is its headings,
in order; the README leads to every document."""

import re
import unicodedata

import pytest

import harness as h

DOCS = sorted((h.SRC / "docs").glob("*.md"))
PAGES = [h.SRC / "README.md"] + DOCS
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^```.*?^```", re.M | re.S)


def text_of(path):
    """The page without its code blocks, where '#' lines and brackets are not markdown."""
    return FENCE.sub("", path.read_text())


def headings(path):
    return [(len(m.group(1)), m.group(2).strip())
            for m in re.finditer(r"^(#{1,6}) (.+)$", text_of(path), re.M)]


def anchor(title):
    """The anchor a heading gets on the usual hosts: lower case, punctuation dropped, spaces
    as hyphens (letters of any script kept); repeats get -1, -2, ..."""
    out = []
    for ch in title.lower():
        if ch in " -":
            out.append("-" if ch == " " else ch)
        elif ch == "_" or unicodedata.category(ch)[0] in "LN":
            out.append(ch)
    return "".join(out)


def anchors(path):
    seen, result = {}, set()
    for _, title in headings(path):
        base = anchor(title)
        n = seen.get(base, 0)
        seen[base] = n + 1
        result.add(base if n == 0 else f"{base}-{n}")
    return result


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.name)
def test_every_relative_link_reaches_a_file_and_its_section(page):
    broken = []
    for target in LINK.findall(text_of(page)):
        if re.match(r"^[a-z]+:", target):
            continue  # an address outside the tree
        path, _, section = target.partition("#")
        dest = (page.parent / path).resolve() if path else page
        if not dest.exists():
            broken.append(f"{target}: no such file")
        elif section and dest.suffix == ".md" and section not in anchors(dest):
            broken.append(f"{target}: {dest.name} has no such section")
    assert not broken, broken


@pytest.mark.parametrize("doc", DOCS, ids=lambda p: p.name)
def test_each_document_lists_its_sections_first(doc):
    text = text_of(doc)
    assert "\nContents:\n" in text, f"{doc.name} has no contents list"
    listed = re.findall(r"^( *)- \[([^\]]+)\]\(#([^)]+)\)$",
                        text.split("\nContents:\n", 1)[1].split("\n## ", 1)[0], re.M)
    wanted = [(level, title) for level, title in headings(doc) if level >= 2]
    assert [(2 + len(indent) // 2, title) for indent, title, _ in listed] == wanted
    assert all(ref == anchor(title) for _, title, ref in listed)


def test_the_readme_leads_to_every_document():
    readme = (h.SRC / "README.md").read_text()
    missing = [d.name for d in sorted((h.SRC / "docs").iterdir())
               if f"(docs/{d.name})" not in readme]
    assert not missing, missing
