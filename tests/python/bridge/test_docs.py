"""The setup pages under docs/games: one per registered game, reachable from
the README, saying what the racer must choose, with no dead link."""
import os
import re

import pytest

from parser_support import ROOT
from slif1dash.games import FORMATS

PAGES = os.path.join(ROOT, "docs", "games")
LINK = re.compile(r"\]\(([^)\s]+)\)")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def anchors(text):
    """The anchors a Markdown renderer gives the headings of a page."""
    found = set()
    for heading in re.findall(r"^#+ (.+)$", re.sub(r"```.*?```", "", text, flags=re.S), flags=re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
        found.add(slug)
    return found


@pytest.mark.parametrize("name", sorted(FORMATS))
def test_every_game_has_its_page(name):
    page = os.path.join(PAGES, name + ".md")
    assert os.path.isfile(page), "docs/games/%s.md is missing" % name
    text = read(page)
    fmt = FORMATS[name]
    assert "--game %s" % name in text
    if fmt.port is not None:
        assert str(fmt.port) in text, "the page does not name the port"
    headings = [h.lower() for h in re.findall(r"^## (.+)$", text, flags=re.M)]
    assert any("another pc" in h or "console" in h for h in headings), headings
    assert any("proton" in h for h in headings), headings
    assert "docs/games/%s.md" % name in read(os.path.join(ROOT, "README.md"))
    assert "(%s.md)" % name in read(os.path.join(PAGES, "README.md"))


@pytest.mark.parametrize("page", sorted(
    [os.path.join("docs", "games", p) for p in os.listdir(PAGES) if p.endswith(".md")]
    + ["README.md"]))
def test_links_lead_somewhere(page):
    path = os.path.join(ROOT, page)
    for target in LINK.findall(read(path)):
        if re.match(r"[a-z]+:", target):
            continue  # an outside address: not checked here
        file, _, anchor = target.partition("#")
        linked = os.path.normpath(os.path.join(os.path.dirname(path), file)) if file else path
        assert os.path.exists(linked), "%s links to %s, which does not exist" % (page, target)
        if anchor and linked.endswith(".md"):
            assert anchor in anchors(read(linked)), "%s: no heading for #%s" % (page, anchor)
